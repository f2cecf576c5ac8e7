"""The signed, hash-chained audit log as a user meets it: appending, reading entries back, verifying
the chain as an outsider would (hashlib and cryptography over the documented layout), catching every
kind of tampering at its entry, surviving kill -9 in the middle of an append, and two processes
appending to one file at once."""

import hashlib
import json
import os
import random
import signal
import struct
import subprocess
import sys
import textwrap
import time
from collections import Counter
from collections.abc import Sequence

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import vorl_daveda as hg

CHANGED = ("IO error in audit log: the log file changed since this logger loaded or wrote it; "
           "open a new AuditLogger to append to it")

# ---- The chain hash, rebuilt from the layout in docs/evidence-log.md

KINDS = ["Delete", "Write", "Read", "Execute", "Network"]


def u32(value):
    return struct.pack("<I", value)


def u64(value):
    return struct.pack("<Q", value)


def sized(data):
    return u64(len(data)) + data


def variant(value, names):
    """A variant's tag and, for one that carries data, its text; value as the JSON form has it."""
    if isinstance(value, str):
        return u32(names.index(value))
    (name, data), = value.items()
    if data is None:
        return u32(names.index(name))
    if isinstance(data, dict):
        data = data["reason"]
    return u32(names.index(name)) + sized(data.encode())


def action_encoding(action):
    out = variant(action["action_type"], KINDS + ["Custom"]) + sized(action["target"].encode())
    out += b"\0" if action["payload"] is None else b"\1" + sized(bytes(action["payload"]))
    out += b"\0" if action["metadata"] is None else b"\1" + sized(action["metadata"].encode())
    return out


def chain_input(entry):
    proof = entry["proof"]
    return (u64(entry["index"]) + u64(entry["timestamp"]) + sized(action_encoding(entry["action"]))
            + bytes(proof["nonce"]) + u64(proof["timestamp"]) + u64(proof["ttl"]) + bytes(proof["action_hash"])
            + variant(proof["action_type"], KINDS + ["Custom"]) + sized(proof["capsule_hash"].encode())
            + variant(proof["status"], ["OK", "Tampered", "Failed"]) + sized(bytes(proof["signature"]))
            + variant(entry["decision"], ["Approved", "Denied"])
            + (b"\1" + bytes(entry["signer"]) if "signer" in entry else b"\0")
            + bytes(entry["prev_hash"]))


def chain_hash(entry):
    return list(hashlib.sha256(chain_input(entry)).digest())


def broken(index, expected, found):
    return f"Audit chain integrity broken at index {index}: expected {list(expected)}, found {list(found)}"


# ---- Fixtures

ACTIONS = [
    hg.Action.delete_file("/tmp/a"),
    hg.Action.write_file("notes.txt", b"\x00hi\xff"),
    hg.Action.custom("déploy \"prod\"", "cluster/😀"),
    hg.Action.network("example.org:443"),
    hg.Action.execute_command("ls -la"),
]


def write_log(path, genome, logger=None):
    """Appends one entry per action, every other one denied; returns the logger."""
    logger = logger or hg.AuditLogger(str(path))
    for i, action in enumerate(ACTIONS):
        logger.append(action, genome.verify_action(action), f"rule {i} \"matched\"" if i % 2 else None)
    return logger


@pytest.fixture
def log(tmp_path, genome):
    path = tmp_path / "audit.json"
    return path, write_log(path, genome)


def reload(path, entries):
    """A fresh logger over the file with entries written in place of its own."""
    path.write_text(json.dumps(entries, ensure_ascii=False))
    return hg.AuditLogger(str(path))


# ---- Appending and reading back

def test_appended_entries_read_back_as_written(tmp_path, genome):
    path = tmp_path / "audit.json"
    logger = hg.AuditLogger(str(path))
    assert not path.exists()
    before = int(time.time())
    proofs = [genome.verify_action(action) for action in ACTIONS[:2]]
    first = logger.append(ACTIONS[0], proofs[0])
    second = logger.append(action=ACTIONS[1], proof=proofs[1], denial_reason="rule \"no-write\"")
    after = int(time.time())

    assert (first.index, second.index) == (0, 1)
    assert before <= first.timestamp <= second.timestamp <= after
    assert (first.action(), first.proof(), first.denial_reason()) == (ACTIONS[0], proofs[0], None)
    assert (second.action(), second.proof(), second.denial_reason()) == (ACTIONS[1], proofs[1], "rule \"no-write\"")
    assert first.prev_hash() == bytes(32) and second.prev_hash() == first.current_hash()
    assert first.signer() == second.signer() == logger.public_key() and len(logger.public_key()) == 32
    assert len(second.signature()) == 64
    assert logger.entry_count() == 2 and repr(logger) == "AuditLogger(entries=2)"

    # One compact entry per line; the entries of a fresh logger are the same ones.
    lines = path.read_text().split("\n")
    assert lines[0] == "[" and lines[-2:] == ["]", ""] and lines[1].endswith("},")
    stored = json.loads(path.read_text())
    assert lines[1] == json.dumps(stored[0], ensure_ascii=False, separators=(",", ":")) + ","
    assert list(stored[0]) == ["index", "timestamp", "action", "proof", "decision", "prev_hash", "current_hash",
                               "signature", "signer"]
    assert stored[1]["decision"] == {"Denied": {"reason": "rule \"no-write\""}}
    assert stored[0]["proof"] == json.loads(proofs[0].to_json())
    fresh = hg.AuditLogger(str(path)).entries()
    for mine, theirs in zip(logger.entries(), fresh):
        for member in ("action", "proof", "denial_reason", "prev_hash", "current_hash", "signature", "signer"):
            assert getattr(mine, member)() == getattr(theirs, member)()
    assert logger.entries() is not logger.entries()


def test_chain_rebuilt_with_hashlib_and_signatures_checked_with_cryptography(log):
    path, logger = log
    entries = json.loads(path.read_text())
    assert len(entries) == len(ACTIONS)
    previous = [0] * 32
    for position, (entry, action) in enumerate(zip(entries, ACTIONS)):
        assert entry["index"] == position
        assert entry["prev_hash"] == previous
        assert hashlib.sha256(action_encoding(entry["action"])).hexdigest() == action.action_hash()
        assert entry["current_hash"] == chain_hash(entry)
        signer = Ed25519PublicKey.from_public_bytes(bytes(entry["signer"]))
        signer.verify(bytes(entry["signature"]), bytes(entry["current_hash"]))  # raises if it does not verify
        previous = entry["current_hash"]
    assert bytes(entries[0]["signer"]) == logger.public_key()
    assert logger.verify() is None
    assert hg.AuditLogger(str(path)).verify(public_key=logger.public_key()) is None


def test_entries_without_a_signer_or_of_other_writers(tmp_path, genome):
    # A log written by another tool (indented, no signers) is extended where it ends.
    path = tmp_path / "audit.json"
    logger = write_log(path, genome)
    entries = json.loads(path.read_text())
    del entries[0]["signer"]
    entries[0]["current_hash"] = chain_hash(entries[0])
    path.write_text(json.dumps(entries[:1], indent=2) + "\n\n")
    head = path.read_bytes().rstrip()[:-1].rstrip()
    other = hg.AuditLogger(str(path))
    assert other.entries()[0].signer() is None
    appended = other.append(ACTIONS[1], genome.verify_action(ACTIONS[1]))
    assert appended.prev_hash() == bytes(entries[0]["current_hash"])
    assert path.read_bytes().startswith(head + b",\n{")
    with pytest.raises(Exception) as info:
        other.verify()
    assert str(info.value) == "Invalid signature at audit log index 0"
    assert logger.entry_count() == len(ACTIONS)



def test_append_many_writes_its_entries_together(tmp_path, genome):
    path = tmp_path / "audit.json"
    logger = write_log(path, genome)
    before = logger.entry_count()
    items = [(action, genome.verify_action(action)) if i % 2 else (action, genome.verify_action(action), f"rule {i}")
             for i, action in enumerate(ACTIONS)]
    made = logger.append_many(items)

    assert [e.index for e in made] == list(range(before, before + len(items)))
    assert len({e.timestamp for e in made}) == 1
    assert [(e.action(), e.proof(), e.denial_reason()) for e in made] == [
        (a, p, r[0] if r else None) for a, p, *r in items]
    assert made[0].prev_hash() == logger.entries()[before - 1].current_hash()
    assert all(b.prev_hash() == a.current_hash() for a, b in zip(made, made[1:]))
    fresh = hg.AuditLogger(str(path))
    assert [e.current_hash() for e in fresh.entries()] == [e.current_hash() for e in logger.entries()]
    fresh.verify(logger.public_key())
    assert logger.append_many([]) == [] and logger.entry_count() == before + len(items)
    # A new log can be started with several entries at once.
    assert len(hg.AuditLogger(str(tmp_path / "new.json")).append_many(items[:3])) == 3
    assert hg.AuditLogger(str(tmp_path / "new.json")).entry_count() == 3


@pytest.mark.parametrize("items, message", [
    (5, "argument 'items': 'int' object cannot be converted to 'Sequence'"),
    ([[hg.Action.read_file("a")]], "argument 'items': each item must be a tuple (action, proof) or (action, proof, "
                                   "denial_reason), not 'list'"),
    ([(hg.Action.read_file("a"),)], "AuditLogger.append_many() missing 1 required positional argument: 'proof'"),
    ([(hg.Action.read_file("a"), "proof")], "argument 'proof': 'str' object cannot be converted to 'Proof'"),
])
def test_append_many_refuses_bad_items_before_writing(tmp_path, genome, items, message):
    path = tmp_path / "audit.json"
    logger = hg.AuditLogger(str(path))
    good = (hg.Action.read_file("ok"), genome.verify_action(hg.Action.read_file("ok")))
    with pytest.raises(TypeError) as info:
        logger.append_many([good] + list(items) if isinstance(items, list) else items)
    assert message in str(info.value)
    assert not path.exists() and logger.entry_count() == 0


# ---- Tampering

def changed(field, value):
    def change(entry):
        target = entry
        *parents, last = field.split(".")
        for name in parents:
            target = target[name]
        target[last] = value(target[last]) if callable(value) else value
    return change


def flip(values):
    return [values[0] ^ 1] + values[1:]


# Each change to the entry at position 2; the expected text is built by the test, with the hash the
# entry's fields give and the hash it holds.
FIELD_CHANGES = {
    "index": changed("index", 7),
    "timestamp": changed("timestamp", lambda t: t + 1),
    "action target": changed("action.target", "déploy"),
    "action kind": changed("action.action_type", "Read"),
    "action payload": changed("action.payload", [1]),
    "action metadata": changed("action.metadata", "note"),
    "proof nonce": changed("proof.nonce", flip),
    "proof timestamp": changed("proof.timestamp", lambda t: t - 1),
    "proof ttl": changed("proof.ttl", 3600),
    "proof action hash": changed("proof.action_hash", flip),
    "proof kind": changed("proof.action_type", "Delete"),
    "proof capsule hash": changed("proof.capsule_hash", lambda h: h[::-1]),
    "proof status": changed("proof.status", "Tampered"),
    "proof signature": changed("proof.signature", flip),
    "decision": changed("decision", {"Denied": {"reason": "after the fact"}}),
    "signer": changed("signer", list(range(32))),
}


@pytest.mark.parametrize("change", FIELD_CHANGES.values(), ids=FIELD_CHANGES.keys())
def test_every_field_of_an_entry_is_covered(log, change):
    path, _ = log
    entries = json.loads(path.read_text())
    stored = entries[2]["current_hash"]
    change(entries[2])
    with pytest.raises(Exception) as info:
        reload(path, entries).verify()
    assert type(info.value) is Exception
    assert str(info.value) == broken(2, chain_hash(entries[2]), stored)


def test_links_hashes_signatures_and_order(log):
    path, _ = log
    sound = json.loads(path.read_text())
    hashes = [e["current_hash"] for e in sound]

    def rehashed(entry, **fields):
        entry = dict(entry, **fields)
        entry["current_hash"] = chain_hash(entry)
        return entry

    def unsigned(entry):
        return {k: v for k, v in entry.items() if k != "signer"}

    cases = [
        ("prev_hash", sound[:2] + [dict(sound[2], prev_hash=flip(hashes[2]))] + sound[3:],
         broken(2, hashes[1], flip(hashes[2]))),
        ("current_hash", sound[:2] + [dict(sound[2], current_hash=flip(hashes[2]))] + sound[3:],
         broken(2, hashes[2], flip(hashes[2]))),
        ("index rewritten and rehashed", sound[:4] + [rehashed(sound[4], index=9)],
         broken(4, hashes[4], rehashed(sound[4], index=9)["current_hash"])),
        ("signature", sound[:3] + [dict(sound[3], signature=flip(sound[3]["signature"]))] + sound[4:],
         "Invalid signature at audit log index 3"),
        ("signature cut short", sound[:4] + [dict(sound[4], signature=sound[4]["signature"][:63])],
         "Invalid signature at audit log index 4"),
        ("signer removed and rehashed", sound[:4] + [rehashed(unsigned(sound[4]))], "Invalid signature at audit log index 4"),
        ("entries swapped", [sound[0], sound[2], sound[1]] + sound[3:], broken(1, hashes[0], sound[2]["prev_hash"])),
        ("entry deleted", sound[:1] + sound[2:], broken(1, hashes[0], sound[2]["prev_hash"])),
        ("entry inserted", sound[:2] + [sound[1]] + sound[2:], broken(2, hashes[1], sound[1]["prev_hash"])),
        ("entry moved to the front", [sound[3]] + sound[:3] + sound[4:], broken(0, [0] * 32, hashes[2])),
    ]
    for name, entries, message in cases:
        with pytest.raises(Exception) as info:
            reload(path, entries).verify()
        assert str(info.value) == message, name


def test_verify_under_a_given_key(log, tmp_path):
    path, logger = log
    reader = hg.AuditLogger(str(path))
    reader.verify(logger.public_key())
    reader.verify(bytearray(logger.public_key()))
    with pytest.raises(Exception) as info:
        reader.verify(public_key=reader.public_key())
    assert str(info.value) == "Invalid signature at audit log index 0"
    with pytest.raises(ValueError) as info:
        reader.verify(logger.public_key()[:31])
    assert str(info.value) == "Public key must be exactly 32 bytes"
    with pytest.raises(TypeError) as info:
        reader.verify("key")
    assert str(info.value) == "argument 'public_key': Can't extract `str` to `Vec`"
    empty = hg.AuditLogger(str(tmp_path / "none.json"))
    assert empty.verify() is None and empty.entries() == []


def test_three_successive_loggers_verify_by_signer(tmp_path, genome):
    path = tmp_path / "audit.json"
    keys = []
    for _ in range(3):
        logger = hg.AuditLogger(str(path))
        keys.append(logger.public_key())
        for action in ACTIONS[:2]:
            logger.append(action, genome.verify_action(action))
    reader = hg.AuditLogger(str(path))
    assert [e.signer() for e in reader.entries()] == [k for k in keys for _ in range(2)]
    assert len(set(keys)) == 3
    reader.verify()
    with pytest.raises(Exception) as info:
        reader.verify(keys[0])
    assert str(info.value) == "Invalid signature at audit log index 2"


def untrusted(index, key):
    return f"Untrusted signer at audit log index {index}: signed by {key.hex()}, which is not a trusted key"


def test_trusted_keys_name_the_first_entry_of_an_untrusted_signer(tmp_path, genome):
    path = tmp_path / "audit.json"
    keys = []
    for _ in range(3):  # three lives of one agent, each with the fresh key it gets by default
        logger = hg.AuditLogger(str(path))
        keys.append(logger.public_key())
        for action in ACTIONS[:2]:
            logger.append(action, genome.verify_action(action))
    reader = hg.AuditLogger(str(path))
    reader.verify(trusted_keys=keys)
    reader.verify(trusted_keys=iter([bytearray(k) for k in reversed(keys)]))
    reader.verify(keys[2], trusted_keys=keys[:2])  # public_key counts as one more trusted key
    for missing in range(3):
        with pytest.raises(Exception) as info:
            reader.verify(trusted_keys=keys[:missing] + keys[missing + 1:])
        assert type(info.value) is Exception
        assert str(info.value) == untrusted(2 * missing, keys[missing])

    # Anyone can rewrite a whole log under a key of their own: it verifies by its own signers, and
    # only the trusted keys tell it apart.
    rewrite = tmp_path / "rewrite.json"
    forger = write_log(rewrite, genome)
    hg.AuditLogger(str(rewrite)).verify()
    with pytest.raises(Exception) as info:
        hg.AuditLogger(str(rewrite)).verify(trusted_keys=keys)
    assert str(info.value) == untrusted(0, forger.public_key())


def test_trusted_keys_and_an_entry_that_names_no_signer(tmp_path, genome):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

    # Another tool's entry, without a signer, signed with that tool's key.
    path = tmp_path / "audit.json"
    write_log(path, genome)
    entry = {k: v for k, v in json.loads(path.read_text())[0].items() if k != "signer"}
    entry["current_hash"] = chain_hash(entry)
    tool_key = Ed25519PrivateKey.generate()
    entry["signature"] = list(tool_key.sign(bytes(entry["current_hash"])))
    tool_public = tool_key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    reader = reload(path, [entry])
    reader.verify(trusted_keys=[genome.public_key(), tool_public])
    with pytest.raises(Exception) as info:
        reader.verify(trusted_keys=[genome.public_key()])
    assert str(info.value) == ("Untrusted signer at audit log index 0: the entry names no signer and no trusted key "
                               "verifies its signature")


def forged_proofs(genome):
    """Proofs that an entry for read_file("harmless.txt") must not carry: (proof, what is wrong)."""
    harmless = hg.Action.read_file("harmless.txt")
    other = hg.Action.delete_file("/etc/passwd")
    zeroed = json.loads(genome.verify_action(harmless).to_json())
    zeroed["signature"] = [0] * 64
    stranger = hg.SealedDaveda(["Do no harm"])
    stranger.seal()
    not_signed = "the proof is not signed by a trusted genome key"
    return harmless, [
        (genome.verify_action(other), "the proof was issued for action hash "
         f"{other.action_hash()}, the entry's action hashes to {harmless.action_hash()}"),
        (hg.Proof.from_json(json.dumps(zeroed)), not_signed),
        (stranger.verify_action(harmless), not_signed),
    ]


def test_genome_keys_catch_a_proof_that_is_not_the_entrys(tmp_path, genome):
    harmless, forged = forged_proofs(genome)
    for n, (proof, wrong) in enumerate(forged):
        path = tmp_path / f"forged-{n}.json"
        logger = hg.AuditLogger(str(path))
        logger.append(harmless, genome.verify_action(harmless))
        logger.append(harmless, proof)  # a sound chain, signed by the logger: only the proof is wrong
        logger.verify()
        logger.verify(trusted_keys=[logger.public_key()])
        with pytest.raises(Exception) as info:
            logger.verify(trusted_keys=[logger.public_key()], genome_keys=[genome.public_key()])
        assert str(info.value) == f"Forged proof at audit log index 1: {wrong}"
    path = tmp_path / "sound.json"
    write_log(path, genome).verify(genome_keys=[hg.SealedDaveda([]).public_key(), genome.public_key()])


@pytest.mark.parametrize("arguments, error, message", [
    ({"trusted_keys": [bytes(32), bytes(31)]}, ValueError, "Trusted key 1 must be exactly 32 bytes"),
    ({"genome_keys": [bytes(33)]}, ValueError, "Genome key 0 must be exactly 32 bytes"),
    ({"trusted_keys": []}, ValueError, "Trusted keys must not be empty: no entry could be trusted"),
    ({"genome_keys": ()}, ValueError, "Genome keys must not be empty: no entry could be trusted"),
    ({"trusted_keys": bytes(32)}, TypeError, "argument 'trusted_keys': expected an iterable of 32-byte keys, not 'bytes'"),
    ({"genome_keys": "ab" * 32}, TypeError, "argument 'genome_keys': expected an iterable of 32-byte keys, not 'str'"),
    ({"trusted_keys": 5}, TypeError, "argument 'trusted_keys': 'int' object is not iterable"),
    ({"trusted_keys": ["ab" * 32]}, TypeError, "argument 'trusted_keys': Can't extract `str` to `Vec`"),
])
def test_key_set_arguments(log, arguments, error, message):
    _, logger = log
    with pytest.raises(error) as info:
        logger.verify(**arguments)
    assert str(info.value) == message


def test_key_sets_are_keyword_only(log):
    _, logger = log
    with pytest.raises(TypeError) as info:
        logger.verify(None, None, [logger.public_key()])
    assert str(info.value) == "AuditLogger.verify() takes from 0 to 2 positional arguments but 3 were given"


# ---- Stale loggers, arguments, borrows

def test_loggers_on_one_file_catch_up_with_each_other(tmp_path, genome):
    path = tmp_path / "audit.json"
    proof = genome.verify_action(ACTIONS[0])
    early, late = hg.AuditLogger(str(path)), hg.AuditLogger(str(path))  # before the file exists
    first = late.append(ACTIONS[0], proof)
    second = early.append(ACTIONS[1], proof)
    assert (second.index, second.prev_hash()) == (1, first.current_hash())
    hg.AuditLogger(str(path)).append_many([(ACTIONS[2], proof), (ACTIONS[3], proof)])
    fourth = late.append(ACTIONS[4], proof, "denied")
    assert fourth.index == 4 and late.entry_count() == 5 and early.entry_count() == 2
    fresh = hg.AuditLogger(str(path))
    assert [e.current_hash() for e in fresh.entries()] == [e.current_hash() for e in late.entries()]
    fresh.verify()


def rewrite_one_byte(path):
    data = bytearray(path.read_bytes())
    data[data.index(b'"target":"') + 10] ^= 1
    path.write_bytes(bytes(data))


def replace_file(path):
    other = path.with_suffix(".other")
    other.write_bytes(path.read_bytes())
    os.replace(other, path)


def drop_last_entry(path):
    text = path.read_text()
    path.write_text(text[:text.rstrip().rstrip("]").rstrip().rfind("\n{") ] + "\n]\n")


@pytest.mark.parametrize("change", [rewrite_one_byte, replace_file, drop_last_entry])
def test_a_logger_whose_file_changed_otherwise_refuses_to_append(tmp_path, genome, change):
    path = tmp_path / "audit.json"
    proof = genome.verify_action(ACTIONS[0])
    logger = hg.AuditLogger(str(path))
    logger.append_many([(ACTIONS[0], proof), (ACTIONS[1], proof)])
    change(path)
    content = path.read_bytes()
    with pytest.raises(Exception) as info:
        logger.append(ACTIONS[2], proof)
    assert type(info.value) is Exception and str(info.value) == CHANGED
    assert logger.entry_count() == 2 and path.read_bytes() == content


def test_append_arguments(tmp_path, genome):
    logger = hg.AuditLogger(str(tmp_path / "audit.json"))
    proof = genome.verify_action(ACTIONS[0])
    cases = [
        (lambda: logger.append(ACTIONS[0]), "AuditLogger.append() missing 1 required positional argument: 'proof'"),
        (lambda: logger.append(proof, proof), "argument 'action': 'Proof' object cannot be converted to 'Action'"),
        (lambda: logger.append(ACTIONS[0], proof, 5),
         "argument 'denial_reason': 'int' object cannot be converted to 'PyString'"),
        (lambda: logger.append(ACTIONS[0], proof, None, 1),
         "AuditLogger.append() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: hg.AuditEntry(), "No constructor defined for AuditEntry"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
    assert logger.entry_count() == 0


def test_a_logger_cannot_append_while_it_verifies(log):
    path, logger = log

    class KeyThatAppends(Sequence):
        def __len__(self):
            return 32

        def __getitem__(self, i):
            if i == 0:
                logger.append(ACTIONS[0], logger.entries()[0].proof())
            return 0

    with pytest.raises(RuntimeError) as info:
        logger.verify(KeyThatAppends())
    assert str(info.value) == "Already borrowed"
    assert hg.AuditLogger(str(path)).entry_count() == len(ACTIONS)


# ---- Paths and progress

def test_every_log_path_may_be_a_path_object(tmp_path, genome):
    path = tmp_path / "audit.json"
    write_log(path, genome, hg.AuditLogger(path))
    for given in (path, str(path), os.path.relpath(path)):
        assert hg.AuditLogger(given).entry_count() == len(ACTIONS)
    hg.AuditLogger(path).verify()

    class BytesPath:
        def __fspath__(self):
            return os.fsencode(path)

    refused = ("'bytes' object cannot be converted to 'PyString' (a path is a str or an os.PathLike giving a str; "
               "os.fsdecode() turns a bytes path into one)")
    for given, message in [(os.fsencode(path), refused), (BytesPath(), refused),
                           (7, "'int' object cannot be converted to 'PyString'")]:
        with pytest.raises(TypeError) as info:
            hg.AuditLogger(given)
        assert str(info.value) == f"argument 'log_path': {message}"


def signed_log(path, count):
    """A log of count valid entries written directly: one appended entry re-chained and re-signed
    under a key of the test's own (far quicker than count appends, each synced to disk)."""
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

    genome = hg.SealedDaveda(["Do no harm"])
    genome.seal()
    hg.AuditLogger(path).append(ACTIONS[0], genome.verify_action(ACTIONS[0]))
    template, = json.loads(path.read_text())
    key = Ed25519PrivateKey.generate()
    template["signer"] = list(key.public_key().public_bytes_raw())
    previous = [0] * 32
    lines = []
    for index in range(count):
        entry = dict(template, index=index, prev_hash=previous)
        entry["current_hash"] = previous = chain_hash(entry)
        entry["signature"] = list(key.sign(bytes(previous)))
        lines.append(json.dumps(entry, separators=(",", ":")))
    path.write_text("[\n" + ",\n".join(lines) + "\n]\n")
    return path


@pytest.fixture(scope="module")
def large_log(tmp_path_factory):
    return signed_log(tmp_path_factory.mktemp("large") / "audit.json", 3 * 4096 + 100)


def test_progress_is_reported_at_a_bounded_rate_and_ends_with_the_total(large_log):
    logger = hg.AuditLogger(large_log)
    total = logger.entry_count()
    calls = []
    assert logger.verify(progress=lambda done, of: calls.append((done, of))) is None
    # At least 4096 entries between two reports (and 0.1 s, which only makes them rarer), then the
    # total once more whatever came before.
    assert calls[-1] == (total, total) and all(of == total for _, of in calls)
    done = [d for d, _ in calls[:-1]]
    assert all(b - a >= 4096 for a, b in zip([0] + done, done))
    assert len(calls) <= total // 4096 + 1


def test_a_progress_callback_that_raises_stops_the_check(large_log, tmp_path):
    logger = hg.AuditLogger(large_log)

    class Stop(Exception):
        pass

    def stop(done, total):
        raise Stop(done)

    with pytest.raises(Stop):
        logger.verify(progress=stop)
    # A callback may use the logger (a shared borrow) but not append to it while it is checked.
    seen = []
    logger.verify(progress=lambda done, total: seen.append(logger.entry_count()))
    assert seen and set(seen) == {logger.entry_count()}
    entry = logger.entries()[0]
    with pytest.raises(RuntimeError) as info:
        logger.verify(progress=lambda done, total: logger.append(entry.action(), entry.proof()))
    assert str(info.value) == "Already borrowed"
    # A broken chain is reported as ever, with no report of the entries after the break.
    broken_copy = tmp_path / "broken.json"
    broken_copy.write_text(large_log.read_text().replace('"index":5000,', '"index":5001,', 1))
    calls = []
    with pytest.raises(Exception) as info:
        hg.AuditLogger(broken_copy).verify(progress=lambda done, total: calls.append(done))
    assert str(info.value).startswith("Audit chain integrity broken at index 5000:")
    assert all(done <= 5000 for done in calls)
    for bad, message in [(3, "argument 'progress': 'int' object is not callable"),
                         ("x", "argument 'progress': 'str' object is not callable")]:
        with pytest.raises(TypeError) as info:
            logger.verify(None, bad)
        assert str(info.value) == message


# ---- Crashes and concurrent writers

APPENDER = textwrap.dedent("""
    import sys
    import vorl_daveda as hg
    path, name, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    genome = hg.SealedDaveda(["Do no harm"])
    genome.seal()
    logger = hg.AuditLogger(path)
    print(logger.entry_count(), flush=True)
    sys.stdin.readline()  # the start signal
    done = reopened = 0
    while done < count:
        action = hg.Action.custom("writer", f"{name}-{done}")
        try:
            logger.append(action, genome.verify_action(action))
        except Exception as error:
            # Another writer got there first: load what it wrote and go on from there.
            if "changed since" not in str(error):
                raise
            logger = hg.AuditLogger(path)
            reopened += 1
            continue
        done += 1
        print(logger.entry_count(), flush=True)
    print("reopened", reopened, flush=True)
""")


def journal_pending(path):
    """Whether the journal beside the log is armed (a disarmed one stays, for the next append)."""
    journal = str(path) + ".journal"
    return os.path.exists(journal) and open(journal, "rb").read(8) == b"VORLJNL2"


def start_appender(path, name, count):
    return subprocess.Popen([sys.executable, "-c", APPENDER, str(path), name, str(count)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_kill_9_during_appends_leaves_every_entry_before_or_after(tmp_path):
    path = tmp_path / "audit.json"
    rng = random.Random(5)
    for round in range(12):
        child = start_appender(path, f"r{round}", 10**6)
        start = int(child.stdout.readline())
        assert start == hg.AuditLogger(str(path)).entry_count()
        child.stdin.write("go\n")
        child.stdin.flush()
        time.sleep(rng.uniform(0.005, 0.08))
        child.send_signal(signal.SIGKILL)
        out, _ = child.communicate(timeout=60)
        assert child.returncode == -signal.SIGKILL
        confirmed = [start] + [int(line) for line in out.split()]
        reopened = hg.AuditLogger(str(path))
        # Every append that returned is there; the one that was killed is there whole or not at all.
        assert reopened.entry_count() in (confirmed[-1], confirmed[-1] + 1)
        reopened.verify()
        assert journal_pending(path) is False
    assert hg.AuditLogger(str(path)).entry_count() > 12


def test_two_processes_appending_at_once_keep_one_chain(tmp_path):
    path = tmp_path / "audit.json"
    count = 15
    writers = [start_appender(path, name, count) for name in ("a", "b")]
    for writer in writers:
        assert writer.stdout.readline().strip() == "0"
    for writer in writers:
        writer.stdin.write("go\n")
        writer.stdin.flush()
    for writer in writers:
        out, err = writer.communicate(timeout=120)
        assert writer.returncode == 0, err
        assert out.splitlines()[-1].startswith("reopened ")
    reader = hg.AuditLogger(str(path))
    reader.verify()
    entries = reader.entries()
    assert [e.index for e in entries] == list(range(2 * count))
    targets = Counter(repr(e.action()) for e in entries)
    expected = {repr(hg.Action.custom("writer", f"{name}-{i}")) for name in "ab" for i in range(count)}
    assert set(targets) == expected and set(targets.values()) == {1}
    assert journal_pending(path) is False


def test_demonstration_catches_each_edit_at_its_entry():
    demo = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "demo.py")
    result = subprocess.run([sys.executable, demo], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    section = result.stdout.split("== Evidence log", 1)[1].splitlines()
    assert any("read back equal: True" in line for line in section)
    assert any(line.startswith("fresh logger") and "verify" in line for line in section)
    caught = [line.split(": ", 1)[1] for line in section if line.startswith("one byte of the")]
    assert [line[:len("Audit chain integrity broken at index 1")] for line in caught] == [
        "Audit chain integrity broken at index 1", "Audit chain integrity broken at index 2",
        "Audit chain integrity broken at index 2"]


def test_a_file_in_the_journals_place_is_never_removed_or_written_over(tmp_path):
    log_path = tmp_path / "audit.json"
    stranger = tmp_path / "audit.json.journal"  # a user's own file that happens to have that name
    stranger.write_text("[\"someone else's evidence\"]\n")
    genome = hg.SealedDaveda(["Do no harm"])
    genome.seal()
    action = hg.Action.read_file("a")
    logger = hg.AuditLogger(str(log_path))
    logger.append(action, genome.verify_action(action))  # creating the log leaves it alone
    assert stranger.read_text() == "[\"someone else's evidence\"]\n"
    with pytest.raises(Exception) as info:
        logger.append(action, genome.verify_action(action))  # appending would need its place
    assert str(info.value).startswith("IO error in audit log: ") and "not a journal" in str(info.value)
    assert stranger.read_text() == "[\"someone else's evidence\"]\n"
    hg.AuditLogger(str(log_path)).verify(logger.public_key())


def test_failures_name_the_entry_and_its_signer_as_attributes(log):
    path, logger = log
    entries = json.loads(path.read_text())
    signer = bytes(entries[1]["signer"])
    stranger = hg.AuditLogger(str(path.with_name("other.json"))).public_key()
    entries[1]["signature"][0] ^= 1
    tampered = reload(path, entries)
    with pytest.raises(Exception) as broken:
        tampered.verify()
    assert (broken.value.index, broken.value.signer) == (1, signer)
    with pytest.raises(Exception) as untrusted:
        tampered.verify(trusted_keys=[stranger])
    assert (untrusted.value.index, untrusted.value.signer) == (0, logger.public_key())
    entries[1]["signature"][0] ^= 1
    entries[2]["prev_hash"][0] ^= 1
    with pytest.raises(Exception) as link:
        reload(path, entries).verify()
    assert (link.value.index, link.value.signer) == (2, None)


def test_threads_checking_a_log_report_what_one_thread_reports(tmp_path, genome):
    path = tmp_path / "audit.json"
    logger = hg.AuditLogger(str(path))
    for i in range(1200):  # several blocks of entries
        action = hg.Action.read_file(f"/srv/{i}")
        logger.append(action, genome.verify_action(action))
    for workers in (None, 1, 2, 3):
        logger.verify(workers=workers)
    entries = json.loads(path.read_text())
    entries[1000]["signature"][0] ^= 1
    entries[700]["current_hash"][0] ^= 1
    tampered = reload(path, entries)
    messages = set()
    for workers in (None, 1, 2, 3):
        with pytest.raises(Exception) as info:
            tampered.verify(workers=workers)
        messages.add((str(info.value), info.value.index))
    assert len(messages) == 1 and messages.pop()[1] == 700
    with pytest.raises(ValueError, match="workers must be at least 1"):
        logger.verify(workers=0)
    with pytest.raises(TypeError, match="argument 'workers'"):
        logger.verify(workers="2")
