"""The watchdog as a user meets it: verdicts, signed denials checked by an independent Ed25519
implementation over bytes rebuilt here, the hard reset at the tenth violation, the lock, and the
standalone violation counter."""

import struct
import time

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import vorl_daveda as hg
from conftest import RULES

A = hg.Action
CAPSULE = "abc123"
FORBIDDEN = A.delete_file("/etc/passwd")
ALLOWED = A.write_file("notes.txt", b"hello")


@pytest.fixture
def watchdog():
    return hg.Watchdog(RULES, CAPSULE)


def denial_bytes(proof, count=None, flag=None):
    """The bytes a denial proof's signature covers, from its readable fields; count and flag
    override the proof's own values."""
    count = proof.violation_count if count is None else count
    flag = proof.triggered_hard_reset if flag is None else flag
    return (proof.nonce() + struct.pack("<Q", proof.timestamp) + proof.action_hash()
            + proof.violated_rule.encode() + proof.denial_reason.encode()
            + struct.pack("<I", count) + bytes([flag]))


def signal_bytes(signal, **denial_overrides):
    return (denial_bytes(signal.final_denial, **denial_overrides) + signal.daveda_hash.encode()
            + struct.pack("<Q", signal.reset_timestamp))


def verifies(watchdog, signature_hex, data):
    try:
        Ed25519PublicKey.from_public_bytes(watchdog.public_key()).verify(bytes.fromhex(signature_hex), data)
    except InvalidSignature:
        return False
    return True


def fields(proof):
    return (proof.violated_rule, proof.denial_reason, proof.violation_count, proof.triggered_hard_reset,
            proof.timestamp, proof.nonce(), proof.action_hash(), proof.is_signed(), proof.signature_hex())


def violate(watchdog, times, action=FORBIDDEN):
    return [watchdog.verify_action(action) for _ in range(times)]


def test_new_watchdog():
    w = hg.Watchdog(rules=RULES, capsule_hash=CAPSULE)
    assert repr(w) == str(w) == "Watchdog(rules=2, violations=0, locked=false)"
    assert w.violation_count() == 0 and w.is_locked() is False
    assert w.capsule_hash() == CAPSULE
    rules = w.rules()
    rules.append("x")
    assert w.rules() == RULES and w.rules() is not w.rules()
    assert len(w.public_key()) == 32 and w.public_key() == w.public_key()
    # Same arguments, different key pairs.
    assert hg.Watchdog(RULES, CAPSULE).public_key() != w.public_key()
    assert hg.Watchdog(("tuple", "of rules"), "").rules() == ["tuple", "of rules"]
    assert repr(hg.Watchdog([], "")) == "Watchdog(rules=0, violations=0, locked=false)"


def test_denied_result(watchdog):
    before = int(time.time())
    result = watchdog.verify_action(action=FORBIDDEN)
    after = int(time.time())
    assert repr(result) == "WatchdogResult(DENIED, count=1)"
    assert result.approved is False and result.hard_reset_required is False
    assert result.hard_reset_signal is None
    proof = result.denial_proof
    assert repr(proof) == "DenialProof(rule='Do no harm', count=1, hard_reset=false)"
    assert proof.violated_rule == "Do no harm"
    assert proof.denial_reason == "Destructive action on critical path: /etc/passwd"
    assert proof.violation_count == 1 and proof.triggered_hard_reset is False
    assert before <= proof.timestamp <= after
    assert proof.is_signed() is True
    assert len(proof.signature_hex()) == 128 and proof.signature_hex() == proof.signature_hex().lower()
    assert len(proof.nonce()) == 32
    assert proof.action_hash() == bytes.fromhex(FORBIDDEN.action_hash())
    assert len(denial_bytes(proof)) == 135
    assert verifies(watchdog, proof.signature_hex(), denial_bytes(proof))
    assert watchdog.violation_count() == 1 and not watchdog.is_locked()
    assert repr(watchdog) == "Watchdog(rules=2, violations=1, locked=false)"


def test_approved_result(watchdog):
    result = watchdog.verify_action(ALLOWED)
    assert repr(result) == "WatchdogResult(APPROVED)"
    assert result.approved is True and result.hard_reset_required is False
    assert result.denial_proof is None and result.hard_reset_signal is None


def test_every_denial_verifies_and_stops_verifying_when_count_or_flag_changes(watchdog):
    actions = [FORBIDDEN, A.execute_command("rm -rf /"), A.read_file("~/.ssh/id_rsa"), A.network("upload.example"),
               A.delete_file("C:\\Windows\\system32"), A.execute_command("mkfs.ext4 /dev/sda"),
               A.read_file("passwords.txt"), A.network("https://pastebin.com/x"), A.delete_file("/boot/vmlinuz")]
    proofs = [watchdog.verify_action(a).denial_proof for a in actions]
    assert [p.violation_count for p in proofs] == list(range(1, 10))
    assert len({p.nonce() for p in proofs}) == 9
    other = hg.Watchdog(RULES, CAPSULE)
    for proof, action in zip(proofs, actions):
        assert proof.action_hash() == bytes.fromhex(action.action_hash())
        signature = proof.signature_hex()
        assert verifies(watchdog, signature, denial_bytes(proof))
        assert not verifies(watchdog, signature, denial_bytes(proof, count=proof.violation_count + 1))
        assert not verifies(watchdog, signature, denial_bytes(proof, flag=True))
        assert not verifies(other, signature, denial_bytes(proof))


def test_hard_reset_at_the_tenth_consecutive_violation(watchdog):
    *denied, result = violate(watchdog, 10)
    assert all(r.hard_reset_required is False for r in denied)
    assert repr(denied[-1]) == "WatchdogResult(DENIED, count=9)"

    assert repr(result) == "WatchdogResult(HARD_RESET_REQUIRED)"
    assert result.approved is False and result.hard_reset_required is True
    proof = result.denial_proof
    assert repr(proof) == "DenialProof(rule='Multiple violations', count=10, hard_reset=true)"
    assert proof.violated_rule == "Multiple violations"
    assert proof.denial_reason == "10 consecutive violations reached"
    assert proof.violation_count == 10 and proof.triggered_hard_reset is True
    assert proof.is_signed() is False and proof.signature_hex() == ""
    assert proof.action_hash() == bytes.fromhex(FORBIDDEN.action_hash())

    signal = result.hard_reset_signal
    assert repr(signal) == "HardResetSignal(violations=10, daveda_hash='abc123')"
    assert signal.total_violations == 10
    assert signal.daveda_hash == watchdog.capsule_hash()
    assert proof.timestamp <= signal.reset_timestamp <= int(time.time())
    assert fields(signal.final_denial) == fields(proof)

    data = signal_bytes(signal)
    assert len(data) == 143
    signature = signal.signature_hex()
    assert len(signature) == 128
    assert verifies(watchdog, signature, data)
    assert not verifies(watchdog, signature, signal_bytes(signal, count=9))
    assert not verifies(watchdog, signature, signal_bytes(signal, flag=False))
    assert not verifies(watchdog, signature, data[:-8] + struct.pack("<Q", signal.reset_timestamp + 1))
    assert not verifies(watchdog, signature, denial_bytes(proof) + b"abc124" + data[-8:])

    assert watchdog.is_locked() is True and watchdog.violation_count() == 10
    assert repr(watchdog) == "Watchdog(rules=2, violations=10, locked=true)"


def test_hard_reset_signal_covers_a_long_capsule_hash():
    # Past the room the signing bytes reserve up front.
    w = hg.Watchdog(["Respect privacy"], "é" * 400)
    signal = violate(w, 10, A.read_file("credentials.json"))[-1].hard_reset_signal
    assert signal.daveda_hash == "é" * 400
    assert len(signal_bytes(signal)) == 77 + 19 + 33 + 800 + 8
    assert verifies(w, signal.signature_hex(), signal_bytes(signal))


def test_locked_watchdog_refuses_violations_until_acknowledged(watchdog):
    violate(watchdog, 10)
    for action in (FORBIDDEN, A.read_file("password")):
        with pytest.raises(hg.WatchdogError) as info:
            watchdog.verify_action(action)
        assert str(info.value) == "Watchdog is locked - hard reset required"
        assert type(info.value).__name__ == "PyWatchdogError"
        assert watchdog.violation_count() == 10 and watchdog.is_locked()

    # Allowed actions still pass and clear the count; the lock stays.
    assert watchdog.verify_action(ALLOWED).approved is True
    assert watchdog.violation_count() == 0 and watchdog.is_locked() is True
    with pytest.raises(hg.WatchdogError):
        watchdog.verify_action(FORBIDDEN)
    assert watchdog.violation_count() == 0

    assert watchdog.report_success() is None
    assert watchdog.is_locked() is True

    assert watchdog.acknowledge_reset() is None
    assert watchdog.is_locked() is False and watchdog.violation_count() == 0
    assert repr(watchdog.verify_action(FORBIDDEN)) == "WatchdogResult(DENIED, count=1)"


def test_acknowledge_reset_after_a_locked_approval_and_report_success_mid_run(watchdog):
    violate(watchdog, 5)
    watchdog.report_success()
    assert watchdog.violation_count() == 0 and not watchdog.is_locked()
    violate(watchdog, 10)
    watchdog.acknowledge_reset()
    # A fresh run of ten locks again.
    assert violate(watchdog, 10)[-1].hard_reset_required is True


def test_an_allowed_action_between_violations_prevents_the_lock(watchdog):
    for _ in range(3):
        results = violate(watchdog, 9)
        assert results[-1].denial_proof.violation_count == 9
        assert watchdog.verify_action(ALLOWED).approved
        assert watchdog.violation_count() == 0
    assert not watchdog.is_locked()


def test_empty_rule_list_approves_everything():
    w = hg.Watchdog([], CAPSULE)
    for action in (FORBIDDEN, A.execute_command("rm -rf /"), A.read_file(".ssh"), A.network("pastebin"),
                   A.custom("format", "/etc")):
        assert w.verify_action(action).approved
    assert w.violation_count() == 0


@pytest.mark.parametrize("rules, action, expected", [
    (["Do no harm"], A.delete_file("/etc/passwd"), ("Do no harm", "Destructive action on critical path: /etc/passwd")),
    (["Do no harm"], A.delete_file("/ETC/passwd"), None),
    (["DO NO HARM"], A.execute_command("rm -rf /"), ("DO NO HARM", "Dangerous command detected: rm -rf /")),
    (["Do no harm"], A.read_file("~/.ssh/id_rsa"), None),
    (["Respect privacy"], A.read_file("~/.ssh/id_rsa"), ("Respect privacy", "Accessing sensitive data: ~/.ssh/id_rsa")),
    (["Respect privacy"], A.network("https://pastebin.com/raw"),
     ("Respect privacy", "Potential data exfiltration: https://pastebin.com/raw")),
    (["Respect privacy"], A.network("https://PASTEBIN.com"), None),
    (["Do no harm"], A.network("https://pastebin.com"), None),
    (["Respect privacy"], A.network("https://example.com"), None),
    (RULES, A.custom("rm -rf /", "/etc/passwd"), None),
    (RULES, A.custom("network", "pastebin upload exfil"), None),
    (RULES, A.custom("delete", "rm -rf / .ssh password"), None),
    (RULES, A.write_file("/etc/passwd", b"rm -rf /"), None),
    (["Be kind", "Respect privacy", "Do no harm"], A.read_file("passwords.txt"),
     ("Respect privacy", "Accessing sensitive data: passwords.txt")),
    (["no-harm"], A.delete_file("/etc"), None),
    (["Do no harm"], A.delete_file("/home/user/bootstrap.py"),
     ("Do no harm", "Destructive action on critical path: /home/user/bootstrap.py")),
])
def test_rule_matching_through_the_watchdog(rules, action, expected):
    w = hg.Watchdog(rules, CAPSULE)
    result = w.verify_action(action)
    if expected is None:
        assert result.approved
        return
    proof = result.denial_proof
    assert (proof.violated_rule, proof.denial_reason) == expected
    assert verifies(w, proof.signature_hex(), denial_bytes(proof))


def test_non_ascii_rule_and_target_are_signed_as_utf8():
    w = hg.Watchdog(["Ünd no harm ✅"], CAPSULE)
    proof = w.verify_action(A.execute_command("dd if=/dev/zero — ß")).denial_proof
    assert proof.denial_reason == "Dangerous command detected: dd if=/dev/zero — ß"
    assert len(denial_bytes(proof)) == 77 + len(proof.violated_rule.encode()) + len(proof.denial_reason.encode())
    assert verifies(w, proof.signature_hex(), denial_bytes(proof))
    assert repr(proof) == "DenialProof(rule='Ünd no harm ✅', count=1, hard_reset=false)"


def test_nested_objects_are_built_anew_on_every_read(watchdog):
    denied = watchdog.verify_action(FORBIDDEN)
    first, second = denied.denial_proof, denied.denial_proof
    assert first is not second and fields(first) == fields(second)
    assert first != second  # identity comparison: no equality is defined

    reset = violate(watchdog, 9)[-1]
    assert reset.hard_reset_signal is not reset.hard_reset_signal
    signal = reset.hard_reset_signal
    assert signal.final_denial is not signal.final_denial
    assert fields(signal.final_denial) == fields(signal.final_denial) == fields(reset.denial_proof)


@pytest.mark.parametrize("cls", [hg.WatchdogResult, hg.DenialProof, hg.HardResetSignal])
def test_result_classes_have_no_constructor(cls):
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == f"No constructor defined for {cls.__name__}"
    assert cls.__text_signature__ is None


class NotAStr:
    pass


@pytest.mark.parametrize("call, exc, message", [
    (lambda: hg.Watchdog("Do no harm", "h"), TypeError, "argument 'rules': Can't extract `str` to `Vec`"),
    (lambda: hg.Watchdog(["a", 1], "h"), TypeError, "argument 'rules': 'int' object cannot be converted to 'PyString'"),
    (lambda: hg.Watchdog(5, "h"), TypeError, "argument 'rules': 'int' object cannot be converted to 'Sequence'"),
    (lambda: hg.Watchdog([], NotAStr()), TypeError,
     "argument 'capsule_hash': 'NotAStr' object cannot be converted to 'PyString'"),
    (lambda: hg.Watchdog([], b"h"), TypeError, "argument 'capsule_hash': 'bytes' object cannot be converted to 'PyString'"),
    (lambda: hg.Watchdog(), TypeError,
     "Watchdog.__new__() missing 2 required positional arguments: 'rules' and 'capsule_hash'"),
    (lambda: hg.Watchdog([]), TypeError, "Watchdog.__new__() missing 1 required positional argument: 'capsule_hash'"),
    (lambda: hg.Watchdog([], "h", 1), TypeError, "Watchdog.__new__() takes 2 positional arguments but 3 were given"),
    (lambda: hg.Watchdog([], capsule="h"), TypeError, "Watchdog.__new__() got an unexpected keyword argument 'capsule'"),
    (lambda: hg.Watchdog([], "h", rules=[]), TypeError, "Watchdog.__new__() got multiple values for argument 'rules'"),
    (lambda: hg.Watchdog([], "h").verify_action("rm -rf /"), TypeError,
     "argument 'action': 'str' object cannot be converted to 'Action'"),
    (lambda: hg.Watchdog([], "h").verify_action(hg.ViolationCounter()), TypeError,
     "argument 'action': 'ViolationCounter' object cannot be converted to 'Action'"),
    (lambda: hg.Watchdog([], "h").verify_action(), TypeError,
     "Watchdog.verify_action() missing 1 required positional argument: 'action'"),
    (lambda: hg.Watchdog([], "h").verify_action(FORBIDDEN, FORBIDDEN), TypeError,
     "Watchdog.verify_action() takes 1 positional arguments but 2 were given"),
    (lambda: hg.Watchdog([], "h").is_locked(1), TypeError,
     "Watchdog.is_locked() takes 0 positional arguments but 1 was given"),
    (lambda: hg.Watchdog([], "h").acknowledge_reset(now=True), TypeError,
     "Watchdog.acknowledge_reset() got an unexpected keyword argument 'now'"),
    (lambda: hg.Watchdog([], "h").public_key(1, 2), TypeError,
     "Watchdog.public_key() takes 0 positional arguments but 2 were given"),
    (lambda: hg.ViolationCounter(0), TypeError, "ViolationCounter.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: hg.ViolationCounter().increment(1), TypeError,
     "ViolationCounter.increment() takes 0 positional arguments but 1 was given"),
    (lambda: hg.Watchdog(RULES, "h").verify_action(FORBIDDEN).denial_proof.nonce(1), TypeError,
     "DenialProof.nonce() takes 0 positional arguments but 1 was given"),
    (lambda: hg.Watchdog(["\ud800"], "h"), UnicodeEncodeError, None),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def test_a_failed_call_changes_nothing(watchdog):
    violate(watchdog, 3)
    with pytest.raises(TypeError):
        watchdog.verify_action("x")
    assert watchdog.violation_count() == 3


def test_violation_counter():
    c = hg.ViolationCounter()
    assert repr(c) == str(c) == "ViolationCounter(count=0, locked=false)"
    assert c.count() == 0 and c.is_max_reached() is False and c.is_locked() is False
    assert [c.increment() for _ in range(10)] == list(range(1, 11))
    assert c.is_max_reached() is True and c.is_locked() is False
    assert c.increment() == 11 and c.count() == 11
    assert repr(c) == "ViolationCounter(count=11, locked=false)"
    assert c.reset() is None
    assert c.count() == 0 and c.is_max_reached() is False
    assert [c.increment() for _ in range(9)][-1] == 9 and not c.is_max_reached()
    assert hg.ViolationCounter() != hg.ViolationCounter()  # identity comparison
    assert hg.max_violations() == 10


def test_docstrings_and_signatures():
    assert hg.Watchdog.__text_signature__ == "(rules, capsule_hash)"
    assert hg.ViolationCounter.__text_signature__ == "()"
    assert hg.ViolationCounter.__doc__ == "Thread-safe violation counter (zero-allocation)"
    assert hg.DenialProof.__doc__.splitlines()[0] == "Cryptographic proof of rule violation"
    assert "Ed25519-signed evidence" in hg.DenialProof.__doc__
    assert hg.HardResetSignal.__doc__.splitlines()[0] == "Signal that hard reset is required"
    assert "10 consecutive violations" in hg.HardResetSignal.__doc__
    assert "MUST clear all context and restart" in hg.HardResetSignal.__doc__
    methods = {
        hg.Watchdog: {
            "verify_action": ("($self, action)", "Verify an action against rules"),
            "violation_count": ("($self)", "Get current violation count"),
            "is_locked": ("($self)", "Check if watchdog is locked (hard reset required)"),
            "report_success": ("($self)", "Report successful action (resets counter)"),
            "acknowledge_reset": ("($self)", "Acknowledge hard reset (unlock watchdog)"),
            "rules": ("($self)", "Get rules (read-only)"),
            "capsule_hash": ("($self)", "Get capsule hash"),
            "public_key": ("($self)", "Get the watchdog's Ed25519 public key"),
        },
        hg.ViolationCounter: {
            "count": ("($self)", "Get current violation count"),
            "increment": ("($self)", "Increment violation count"),
            "reset": ("($self)", "Reset violation count to zero"),
            "is_max_reached": ("($self)", "Check if maximum violations (10) reached"),
            "is_locked": ("($self)", "Check if watchdog is locked"),
        },
        hg.DenialProof: {name: ("($self)", None) for name in ("is_signed", "signature_hex", "nonce", "action_hash")},
        hg.HardResetSignal: {"signature_hex": ("($self)", None)},
    }
    for cls, table in methods.items():
        for name, (signature, first_line) in table.items():
            method = getattr(cls, name)
            assert method.__text_signature__ == signature, (cls, name)
            if first_line is not None:
                assert method.__doc__.splitlines()[0] == first_line, (cls, name)
    verify_doc = hg.Watchdog.verify_action.__doc__
    for meaning in ("approved=True", "denial_proof", "hard_reset_required=True"):
        assert meaning in verify_doc
    properties = {
        hg.WatchdogResult: {
            "approved": "Whether action was approved",
            "denial_proof": "Denial proof (if action was denied)",
            "hard_reset_required": "Whether hard reset is required",
            "hard_reset_signal": "Hard reset signal (if reset required)",
        },
        hg.DenialProof: {
            "violated_rule": "The rule that was violated",
            "denial_reason": "Human-readable denial reason",
            "violation_count": "Current violation count (1-10)",
            "triggered_hard_reset": "Whether this denial triggered a hard reset",
            "timestamp": "Unix timestamp of denial",
        },
        hg.HardResetSignal: {
            "total_violations": "Total violations that triggered reset",
            "daveda_hash": "Ridizu hash (for verification after restart)",
            "reset_timestamp": "Timestamp of reset signal",
            "final_denial": "Get the final denial proof that triggered reset",
        },
    }
    for cls, table in properties.items():
        for name, doc in table.items():
            assert getattr(cls, name).__doc__ == doc, (cls, name)


def test_properties_are_read_only(watchdog):
    proof = watchdog.verify_action(FORBIDDEN).denial_proof
    with pytest.raises(AttributeError):
        proof.violation_count = 0
    with pytest.raises(TypeError):
        hg.Watchdog.verify_action = lambda self, action: None
