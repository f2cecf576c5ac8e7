"""Proof as a user sees it, and its signature checked by an independent Ed25519 implementation."""

import json
import re
import subprocess
import sys
import textwrap
import struct
import time

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import vorl_daveda as hg


def signing_data(proof):
    """The signed bytes, rebuilt from the proof's readable fields."""
    return (
        proof.nonce_bytes()
        + struct.pack("<QQ", proof.timestamp(), proof.ttl_seconds)
        + bytes.fromhex(proof.action_hash)
        + proof.daveda_hash.encode()
    )


def test_signature_verifies_independently(genome):
    action = hg.Action.delete_file("/etc/passwd")  # approved despite "Do no harm": the genome records
    proof = genome.verify_action(action)
    data = signing_data(proof)
    assert len(data) == 144
    key = Ed25519PublicKey.from_public_bytes(genome.public_key())
    key.verify(proof.signature_bytes(), data)
    tampered = bytearray(data)
    tampered[40] ^= 1  # the time to live
    with pytest.raises(InvalidSignature):
        key.verify(proof.signature_bytes(), bytes(tampered))


def test_proof_fields(genome):
    action = hg.Action.write_file("f", b"hi")
    before = int(time.time())
    proof = genome.verify_action(action=action)
    after = int(time.time())
    assert proof.approved is True
    assert proof.denial_reason() is None
    assert proof.ttl_seconds == 60
    assert proof.action_hash == action.action_hash()
    assert proof.daveda_hash == genome.daveda_hash()
    assert before <= proof.timestamp() <= after
    assert len(proof.nonce_bytes()) == 32 and len(proof.signature_bytes()) == 64
    assert proof.nonce_hex() == proof.nonce_bytes().hex()
    assert proof.signature_hex() == proof.signature_bytes().hex()
    assert proof.is_expired() is False
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(proof.timestamp()))
    assert proof.timestamp_string() == stamp
    prefix = proof.nonce_hex()[:8]
    assert repr(proof) == f"Proof(approved=true, timestamp={proof.timestamp()}, nonce='{prefix}')"
    assert str(proof) == f"\u2705 APPROVED | Timestamp: {stamp} | Nonce: {prefix}..."


def test_proofs_of_the_same_action_differ(genome):
    action = hg.Action.read_file("x")
    a, b = genome.verify_action(action), genome.verify_action(action)
    assert a.nonce_hex() != b.nonce_hex()
    assert a.signature_bytes() != b.signature_bytes()
    assert a != b and a == a
    assert hash(a) == hash(a)
    assert a.__eq__(action) is NotImplemented
    with pytest.raises(TypeError):
        a < b


def test_class_surface(genome):
    with pytest.raises(TypeError, match="^No constructor defined for Proof$"):
        hg.Proof()
    assert hg.Proof.__doc__ == "Python wrapper for Proof"
    docs = {
        "approved": "Check if the action was approved",
        "daveda_hash": "Get the daveda/capsule hash",
        "action_hash": "Get the action hash",
        "ttl_seconds": "Get the time-to-live in seconds",
    }
    for name, doc in docs.items():
        assert getattr(hg.Proof, name).__doc__ == doc
    for name in ("signature_hex", "signature_bytes", "nonce_hex", "nonce_bytes", "timestamp",
                 "timestamp_string", "is_expired", "denial_reason"):
        assert getattr(hg.Proof, name).__text_signature__ == "($self)"
    proof = genome.verify_action(hg.Action.delete_file("a"))
    with pytest.raises(AttributeError):
        proof.ttl_seconds = 1
    assert re.fullmatch("[0-9a-f]{128}", proof.signature_hex())


def siphash13_zero_key(data):
    """SipHash-1-3 under the all-zero key, written from the published algorithm."""
    mask = (1 << 64) - 1

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & mask

    v = [0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573]

    def sipround():
        v[0] = (v[0] + v[1]) & mask; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32)  # noqa: E702
        v[2] = (v[2] + v[3]) & mask; v[3] = rotl(v[3], 16); v[3] ^= v[2]  # noqa: E702
        v[0] = (v[0] + v[3]) & mask; v[3] = rotl(v[3], 21); v[3] ^= v[0]  # noqa: E702
        v[2] = (v[2] + v[1]) & mask; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32)  # noqa: E702

    tail = len(data) % 8
    blocks = [int.from_bytes(data[i:i + 8], "little") for i in range(0, len(data) - tail, 8)]
    blocks.append(int.from_bytes(data[len(data) - tail:], "little") | ((len(data) & 0xFF) << 56))
    for m in blocks:
        v[3] ^= m
        sipround()
        v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(3):
        sipround()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def python_hash_of(digest):
    h = siphash13_zero_key(struct.pack("<Q", len(digest)) + digest)
    h = h - (1 << 64) if h >= 1 << 63 else h
    return -2 if h == -1 else h


def test_hashes_follow_the_fixed_construction(genome):
    action = hg.Action.delete_file("a")
    assert python_hash_of(bytes.fromhex(action.action_hash())) == hash(action) == 8554210808323079469
    proof = genome.verify_action(action)
    assert hash(proof) == python_hash_of(proof.nonce_bytes())


# ---- The proof's JSON form

def proof_object(proof):
    """What to_json must hold, built from the proof's readable fields."""
    return {
        "nonce": list(proof.nonce_bytes()), "timestamp": proof.timestamp(), "ttl": proof.ttl_seconds,
        "action_hash": list(bytes.fromhex(proof.action_hash)), "action_type": "Write",
        "capsule_hash": proof.daveda_hash, "status": "OK", "signature": list(proof.signature_bytes()),
    }


def test_json_round_trip(genome):
    proof = genome.verify_action(hg.Action.write_file("notes.txt", b"hi"))
    text = proof.to_json()
    assert json.loads(text) == proof_object(proof)
    assert text == json.dumps(proof_object(proof), separators=(",", ":"))  # compact, keys in field order
    back = hg.Proof.from_json(text)
    assert back == proof and hash(back) == hash(proof) and back is not proof
    assert (repr(back), str(back), back.to_json()) == (repr(proof), str(proof), text)
    assert hg.Proof.from_json(text=" \n" + text + "\t\n") == proof


@pytest.mark.parametrize("status, approved, reason", [
    ("Tampered", False, "Proof was tampered with"),
    ({"Failed": "expired \"late\" é"}, False, "expired \"late\" é"),
    ({"OK": None}, True, None),
])
def test_json_of_every_status(genome, status, approved, reason):
    stored = proof_object(genome.verify_action(hg.Action.write_file("f", b"")))
    stored["status"] = status
    stored["action_type"] = {"Custom": "deploy\n"}
    proof = hg.Proof.from_json(json.dumps(stored))
    assert (proof.approved, proof.denial_reason()) == (approved, reason)
    assert hg.Proof.from_json(proof.to_json()).to_json() == proof.to_json()
    assert json.loads(proof.to_json())["action_type"] == {"Custom": "deploy\n"}


def test_proof_read_back_is_audited_in_another_process(genome):
    proofs = [genome.verify_action(hg.Action.delete_file(f"/tmp/{i}")) for i in range(2)]
    forged = json.loads(proofs[1].to_json())
    forged["ttl"] = 3600
    lines = [proofs[0].to_json(), proofs[0].to_json(), json.dumps(forged), proofs[1].to_json()]
    child = textwrap.dedent("""
        import sys
        import vorl_daveda as hg
        auditor = hg.ProofAuditor.trusting(bytes.fromhex(sys.argv[1]))
        for line in sys.stdin:
            try:
                auditor.verify_proof(hg.Proof.from_json(line))
                print("accepted")
            except hg.AuditorError as error:
                print(error)
    """)
    result = subprocess.run([sys.executable, "-c", child, genome.public_key().hex()], input="\n".join(lines),
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "accepted",
        f"Replay attack detected: nonce already used ({proofs[0].nonce_hex()})",
        "Proof signature verification failed",
        "accepted",
    ]


@pytest.mark.parametrize("text, message", [
    ("", "the text is empty; expected an integrity proof (line 1, column 1)"),
    ('{"nonce": [1, 2', "nonce: the proof ends too early (line 1, column 16)"),
    ("[]", "expected 8 values in the array form, found 0 (line 1, column 2)"),
    ('{"ttl": 1.5}', "ttl: expected an integer from 0 to 18446744073709551615, found 1.5 (line 1, column 11)"),
    ('{"status": "Fine"}', 'status: expected a status ("OK", "Tampered" or {"Failed": reason}), found "Fine" '
                           "(line 1, column 17)"),
    (json.dumps([[0] * 32, 1, 60, [0] * 32, "Read", "c", "OK", []]) + "\n{}",
     "unexpected text after the proof (line 2, column 1)"),
    ('{"nonce": []}', "nonce: expected 32 byte values, found 0 (line 1, column 12)"),
    # A time after year 9999 has no RFC 3339 form, so str() and timestamp_string() could not show it.
    ('{"timestamp": 253402300800}', "timestamp: expected a time in seconds from 0 to 253402300799 "
                                    "(9999-12-31T23:59:59+00:00), found 253402300800 (line 1, column 26)"),
])
def test_invalid_json_is_refused_with_the_place(text, message):
    with pytest.raises(ValueError) as info:
        hg.Proof.from_json(text)
    assert str(info.value) == message


def test_from_json_arguments():
    with pytest.raises(TypeError) as info:
        hg.Proof.from_json(b"{}")
    assert str(info.value) == "argument 'text': 'bytes' object cannot be converted to 'PyString'"
    with pytest.raises(TypeError) as info:
        hg.Proof.from_json()
    assert str(info.value) == "Proof.from_json() missing 1 required positional argument: 'text'"


def test_the_latest_time_json_may_hold_reads_and_shows(genome):
    stored = proof_object(genome.verify_action(hg.Action.delete_file("x")))
    stored["timestamp"] = 253402300799
    proof = hg.Proof.from_json(json.dumps(stored))
    assert proof.timestamp_string() == "9999-12-31T23:59:59+00:00"
    assert str(proof).startswith("✅ APPROVED | Timestamp: 9999-12-31T23:59:59+00:00")
    assert proof.is_expired() is False
