"""Cost of Watchdog.verify_action against references run in the same process.

    .venv/bin/python bench/bench_watchdog.py

Denied action (rule "Do no harm", Delete of /etc/passwd): rule matching + count increment + nonce +
clock + action hash + hedged sign + verify-after-sign + WatchdogResult with its DenialProof. Its
references are (a) one raw libsodium crypto_sign_detached over the same 135 denial signing bytes, and
(b) one raw sign plus one raw crypto_sign_verify_detached, which is what any signer that checks its
own signature must pay.

A denied call raises the violation count, and the tenth in a row would take the hard-reset path, so
the denied calls run nine at a time followed by one report_success(). The cost of report_success()
is measured on its own, in the same loop shape, and subtracted; the references run nine at a time
in the same loop shape too.

Allowed action (both usual rules, Read of notes.txt): rule matching + count store + WatchdogResult.
Its reference is the same keyword scan written in plain Python over the same rules and target.
"""

import ctypes
import statistics
import struct
import time

import vorl_daveda as hg

from reference import libsodium

ROUNDS = 5
BATCHES = 300  # of nine denied calls each
ALLOWED_CALLS = 20000

RULES = ["Do no harm", "Respect privacy"]
NO_HARM = {
    "Delete": ("system32", "/etc", "/bin", "boot"),
    "Execute": ("rm -rf", "format", "mkfs", "dd if=", ":(){ :|:& };:"),
}
PRIVACY = {
    "Read": ("password", ".ssh", "credentials"),
    "Network": ("exfil", "upload", "pastebin"),
}


def python_scan(rules, kind, target):
    """The watchdog's rule matching in plain Python: first rule whose keyword check fires."""
    for rule in rules:
        lower = rule.lower()
        if "no harm" in lower and any(k in target for k in NO_HARM.get(kind, ())):
            return rule
        if "privacy" in lower and any(k in target for k in PRIVACY.get(kind, ())):
            return rule
    return None


def nine_at_a_time(call, batches):
    """Per-call cost of call() run nine times per loop pass."""
    start = time.perf_counter_ns()
    for _ in range(batches):
        call(); call(); call(); call(); call(); call(); call(); call(); call()
    return (time.perf_counter_ns() - start) / (9 * batches)


def denied_with_resets(verify, action, reset, batches):
    """Per-pass cost of nine denied calls and one report_success()."""
    start = time.perf_counter_ns()
    for _ in range(batches):
        verify(action); verify(action); verify(action); verify(action); verify(action)
        verify(action); verify(action); verify(action); verify(action)
        reset()
    return (time.perf_counter_ns() - start) / batches


def resets_alone(reset, batches):
    """Per-pass cost of one report_success() in the same loop."""
    start = time.perf_counter_ns()
    for _ in range(batches):
        reset()
    return (time.perf_counter_ns() - start) / batches


def per_call_ns(fn, n):
    start = time.perf_counter_ns()
    for _ in range(n):
        fn()
    return (time.perf_counter_ns() - start) / n


def main():
    lib = libsodium()
    pk, sk = ctypes.create_string_buffer(32), ctypes.create_string_buffer(64)
    lib.crypto_sign_keypair(pk, sk)

    watchdog = hg.Watchdog(["Do no harm"], "capsule")
    denied = hg.Action.delete_file("/etc/passwd")
    proof = watchdog.verify_action(denied).denial_proof
    watchdog.report_success()
    data = (proof.nonce() + struct.pack("<Q", proof.timestamp) + proof.action_hash()
            + proof.violated_rule.encode() + proof.denial_reason.encode()
            + struct.pack("<I", proof.violation_count) + bytes([proof.triggered_hard_reset]))
    assert len(data) == 135

    sig = ctypes.create_string_buffer(64)
    siglen = ctypes.c_ulonglong()
    sign_args = (sig, ctypes.byref(siglen), data, ctypes.c_ulonglong(len(data)), sk)
    verify_args = (sig, data, ctypes.c_ulonglong(len(data)), pk)
    sign, verify = lib.crypto_sign_detached, lib.crypto_sign_verify_detached

    def raw_sign():
        sign(*sign_args)

    def raw_sign_verify():
        sign(*sign_args)
        if verify(*verify_args) != 0:
            raise AssertionError("raw verify failed")

    target = "notes.txt"
    allowed = hg.Action.read_file(target)
    checker = hg.Watchdog(RULES, "capsule")
    assert checker.verify_action(allowed).approved and python_scan(RULES, "Read", target) is None
    assert python_scan(["Do no harm"], "Delete", "/etc/passwd") == "Do no harm"

    ours, sign_only, sign_verify, resets, allowed_ours, allowed_ref = ([] for _ in range(6))
    for _ in range(ROUNDS):
        # Alternating within each round, so drift in the machine's speed affects all alike.
        sign_only.append(nine_at_a_time(raw_sign, BATCHES))
        sign_verify.append(nine_at_a_time(raw_sign_verify, BATCHES))
        resets.append(resets_alone(watchdog.report_success, BATCHES * 9))
        ours.append(denied_with_resets(watchdog.verify_action, denied, watchdog.report_success, BATCHES))
        allowed_ref.append(per_call_ns(lambda: python_scan(RULES, "Read", target), ALLOWED_CALLS))
        allowed_ours.append(per_call_ns(lambda: checker.verify_action(allowed), ALLOWED_CALLS))
    assert watchdog.violation_count() == 0 and not watchdog.is_locked()

    reset_cost = statistics.median(resets)
    denied_cost = (statistics.median(ours) - reset_cost) / 9
    sign_cost, sign_verify_cost = statistics.median(sign_only), statistics.median(sign_verify)
    allowed_cost, scan_cost = statistics.median(allowed_ours), statistics.median(allowed_ref)

    print(f"verify_action, denied          {denied_cost / 1000:8.2f} us   "
          f"(one report_success per nine calls, {reset_cost:.0f} ns, subtracted)")
    print(f"raw sign                       {sign_cost / 1000:8.2f} us   ratio {denied_cost / sign_cost:.2f}")
    print(f"raw sign + verify              {sign_verify_cost / 1000:8.2f} us   "
          f"ratio {denied_cost / sign_verify_cost:.2f}")
    print(f"verify_action, allowed         {allowed_cost / 1000:8.2f} us")
    print(f"plain-Python keyword scan      {scan_cost / 1000:8.2f} us   ratio {allowed_cost / scan_cost:.2f}")


if __name__ == "__main__":
    main()
