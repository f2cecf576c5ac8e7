"""SealedDaveda: sealing, the genome hash, proofs issued, diagnostics and the context manager."""

import hashlib
import json
import threading

import pytest
from hypothesis import given
from hypothesis import strategies as st

import vorl_daveda as hg
from conftest import RULES


def compact_json(rules):
    return json.dumps(rules, separators=(",", ":"), ensure_ascii=False).encode()


# The worked examples, escapes, order and large rule sets are the C++ tests'; here the hash is
# checked against an independent implementation for any rules.
@given(st.lists(st.text(st.characters(blacklist_categories=("Cs",)))))
def test_genome_hash_agrees_with_python_json_for_any_rules(rules):
    g = hg.SealedDaveda(rules)
    g.seal()
    assert g.daveda_hash() == hashlib.sha256(compact_json(rules)).hexdigest()


def test_states_and_messages():
    g = hg.SealedDaveda(rules=RULES)
    assert not g.is_sealed() and g.daveda_hash() is None
    assert repr(g) == str(g) == "SealedDaveda(rules=2, sealed=false)"
    assert g.diagnostics() == {"version": "1.5.0", "sealed": False, "rule_count": 2, "rules": RULES}
    with pytest.raises(hg.DavedaError) as info:
        g.verify_action(hg.Action.delete_file("x"))
    assert str(info.value) == "Ridizu must be sealed before generating proofs"

    g.seal()
    sealed_hash = g.daveda_hash()
    with pytest.raises(hg.DavedaError) as info:
        g.seal()
    assert str(info.value) == "Ridizu is already sealed and immutable"
    assert g.daveda_hash() == sealed_hash
    assert repr(g) == "SealedDaveda(rules=2, sealed=true)"
    diagnostics = g.diagnostics()
    assert list(diagnostics) == ["version", "sealed", "rule_count", "rules", "daveda_hash"]
    assert diagnostics["daveda_hash"] == sealed_hash and diagnostics["sealed"] is True


def test_rules_are_copies():
    g = hg.SealedDaveda(["a", "", "a"])
    rules = g.rules()
    rules.append("x")
    assert g.rules() == ["a", "", "a"]
    assert g.rules() is not g.rules()


def test_same_rules_same_hash_different_keys():
    a, b = hg.SealedDaveda(RULES), hg.SealedDaveda(RULES)
    a.seal()
    b.seal()
    assert a.daveda_hash() == b.daveda_hash()
    assert a.public_key() != b.public_key()
    assert len(a.public_key()) == 32 and a.public_key() == a.public_key()


def test_context_manager():
    with hg.SealedDaveda(RULES) as g:
        assert isinstance(g, hg.SealedDaveda)
        outer = g
    assert outer.is_sealed() is False  # with neither seals nor unseals
    with pytest.raises(KeyError):
        with hg.SealedDaveda(RULES):
            raise KeyError("propagates")
    assert outer.__exit__(None, None, None) is False
    assert outer.__exit__(1, 2, 3) is False
    with pytest.raises(TypeError, match=r"takes from 0 to 3 positional arguments but 4 were given"):
        outer.__exit__(1, 2, 3, 4)


def test_argument_errors():
    with pytest.raises(TypeError, match="^argument 'rules': Can't extract `str` to `Vec`$"):
        hg.SealedDaveda("Do no harm")
    with pytest.raises(TypeError, match="^argument 'rules': 'int' object cannot be converted to 'PyString'$"):
        hg.SealedDaveda(["a", 1])
    with pytest.raises(TypeError, match=r"^SealedDaveda.__new__\(\) missing 1 required positional argument: 'rules'$"):
        hg.SealedDaveda()
    g = hg.SealedDaveda(("tuple", "works"))
    with pytest.raises(TypeError, match="^argument 'action': 'str' object cannot be converted to 'Action'$"):
        g.verify_action("rm -rf /")


def test_text_signatures():
    assert hg.SealedDaveda.__text_signature__ == "(rules)"
    assert hg.SealedDaveda.__doc__.startswith("Python wrapper for SealedDaveda\n")
    expected = {
        "seal": "($self)", "is_sealed": "($self)", "rules": "($self)", "daveda_hash": "($self)",
        "verify_action": "($self, action)", "diagnostics": "($self)", "public_key": "($self)",
        "__enter__": "($self)", "__exit__": "($self, _exc_type=None, _exc_value=None, _traceback=None)",
    }
    for name, signature in expected.items():
        assert getattr(hg.SealedDaveda, name).__text_signature__ == signature, name
    assert hg.SealedDaveda.public_key.__doc__ == "Get the genome's Ed25519 public key"


def test_threads_share_one_genome(genome):
    action = hg.Action.execute_command("ls")
    proofs, errors = [], []

    def worker():
        try:
            for _ in range(50):
                proofs.append(genome.verify_action(action))
        except BaseException as error:  # noqa: BLE001 - surfaced below
            errors.append(error)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(proofs) == 400
    assert len({p.nonce_hex() for p in proofs}) == 400
    auditor = hg.ProofAuditor.trusting(genome.public_key())
    for p in proofs:
        auditor.verify_proof(p)
