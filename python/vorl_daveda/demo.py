"""A short tour of vorl_daveda: what each road does, printed as it happens.

Run it with `vorl-daveda demo` (or `python -m vorl_daveda demo`). Signatures are also checked with a
second Ed25519 implementation, `cryptography`, when it is installed.
"""

from __future__ import annotations

import os
import shutil
import struct
import tempfile
from collections.abc import Callable

import vorl_daveda as hg


def section(title: str) -> None:
    print(f"\n== {title} ==")


def actions() -> None:
    section("Actions and their hashes")
    for action in (
        hg.Action.delete_file("a"),
        hg.Action.read_file("/etc/passwd"),
        hg.Action.write_file("notes.txt", b"hello"),
        hg.Action.execute_command("ls -la"),
        hg.Action.network("https://example.com"),
        hg.Action.custom("send_email", "team@example.com"),
    ):
        print(f"{action!r:62} {action.action_hash()}")


def proof_road() -> None:
    section("Proof road: seal, verify an action, audit the proof")
    genome = hg.SealedDaveda(rules=["Do no harm", "Respect privacy"])
    genome.seal()
    print(f"{genome!r} with genome hash {genome.daveda_hash()}")
    print(f"genome public key        {genome.public_key().hex()}")

    action = hg.Action.delete_file("user_data.txt")
    proof = genome.verify_action(action)
    print(f"proof                    {proof}")
    print(f"  action hash            {proof.action_hash}")
    print(f"  signature              {proof.signature_hex()[:32]}...")

    auditor = hg.ProofAuditor.trusting(genome.public_key())
    auditor.verify_proof(proof)
    print("auditor trusting the genome's key: proof accepted")
    try:
        auditor.verify_proof(proof)
    except hg.AuditorError as error:
        print(f"same proof again: {error}")
    try:
        hg.ProofAuditor().verify_proof(proof)
    except hg.AuditorError as error:
        print(f"auditor with a key of its own: {error}")


def denial_bytes(proof: hg.DenialProof) -> bytes:
    """What a denial proof's signature covers, rebuilt from its readable fields."""
    return (proof.nonce() + struct.pack("<Q", proof.timestamp) + proof.action_hash()
            + proof.violated_rule.encode() + proof.denial_reason.encode()
            + struct.pack("<I", proof.violation_count) + bytes([proof.triggered_hard_reset]))


def signal_bytes(signal: hg.HardResetSignal) -> bytes:
    return denial_bytes(signal.final_denial) + signal.daveda_hash.encode() + struct.pack("<Q", signal.reset_timestamp)


def checked(public_key: bytes, signature: bytes, data: bytes) -> str:
    """Whether signature verifies over data under public_key, by a second Ed25519 implementation."""
    try:
        from cryptography.exceptions import InvalidSignature
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
    except ImportError:
        return "is not checked here (install cryptography to check it with a second Ed25519 library)"
    try:
        Ed25519PublicKey.from_public_bytes(public_key).verify(signature, data)
    except InvalidSignature:
        return "does NOT verify"
    return "verifies"


def enforcement_road() -> None:
    section("Enforcement road: a watchdog judges actions")
    genome = hg.SealedDaveda(rules=["Do no harm", "Respect privacy"])
    genome.seal()
    capsule_hash = genome.daveda_hash()
    assert capsule_hash is not None  # sealed
    watchdog = hg.Watchdog(genome.rules(), capsule_hash)
    key = watchdog.public_key()
    print(watchdog)

    print(f"write notes.txt          {watchdog.verify_action(hg.Action.write_file('notes.txt', b'hi'))}")

    result = watchdog.verify_action(hg.Action.network("https://pastebin.com/new"))
    proof = result.denial_proof
    assert proof is not None  # a denied result carries its proof
    signature = bytes.fromhex(proof.signature_hex())
    print(f"upload to pastebin       {result}")
    print(f"  {proof!r}: {proof.denial_reason}")
    print(f"  signature under the watchdog's public key {checked(key, signature, denial_bytes(proof))}")
    forged = denial_bytes(proof)[:-5] + struct.pack("<I", 0) + b"\x00"
    print(f"  ... and with the count changed to 0, it {checked(key, signature, forged)}")

    for _ in range(8):
        watchdog.verify_action(hg.Action.execute_command("rm -rf /"))
    print(f"eight dangerous commands {watchdog}")
    result = watchdog.verify_action(hg.Action.read_file("~/.ssh/id_rsa"))
    signal, final = result.hard_reset_signal, result.denial_proof
    assert signal is not None and final is not None  # a hard-reset result carries both
    print(f"tenth violation in a row {result}")
    print(f"  {signal!r}")
    print(f"  final denial {final!r}: {final.denial_reason}")
    print(f"  signal signature {checked(key, bytes.fromhex(signal.signature_hex()), signal_bytes(signal))}")

    try:
        watchdog.verify_action(hg.Action.delete_file("/etc/passwd"))
    except hg.WatchdogError as error:
        print(f"while locked             WatchdogError: {error}")
    print(f"allowed action, locked   {watchdog.verify_action(hg.Action.read_file('README.md'))}, {watchdog}")
    watchdog.acknowledge_reset()
    print(f"after acknowledge_reset  {watchdog}")


def batch_road() -> None:
    section("Batch road: decisions into a signed Merkle root, one decision proved")
    auditor = hg.BatchAuditor(batch_size_limit=4, batch_time_limit=60)
    verdicts = [
        (hg.DecisionType.approve(), "read notes.txt", None),
        (hg.DecisionType.deny(), "delete /etc/passwd", "Do no harm"),
        (hg.DecisionType.approve(), "write report.md", None),
        (hg.DecisionType.violation(), "upload to pastebin", "Respect privacy"),
    ]
    decisions = []
    batch = None
    for i, (verdict, action, rule) in enumerate(verdicts):
        decision = hg.AuditDecision(f"decision-{i}", verdict, action)
        if rule is not None:
            decision.with_rule(rule)
        decisions.append(decision)
        batch = auditor.record(decision)
    assert batch is not None  # the fourth record reaches the size limit and commits
    print(f"{auditor} after the fourth record committed {batch!r}")
    print(f"  signed root            {batch.merkle_root().hex()}")

    print(f"  root signature under signer_pubkey() {checked(batch.signer_pubkey(), batch.signature(), batch.merkle_root())}")
    print(f"  auditor's own check    {auditor.verify_batch(batch)}")

    tree = hg.MerkleTree()
    for decision in decisions:
        tree.add_decision(decision)
    print(f"tree over the same decisions has the signed root: {tree.finalize() == batch.merkle_root()}")
    proof = tree.get_proof(1)
    denied = decisions[1]
    print(f"inclusion proof of {denied!r}: {len(proof)} steps")
    print(f"  verifies against the signed root: {hg.MerkleTree.verify_proof(denied.hash(), proof, batch.merkle_root())}")
    denied.with_rule("a different rule")
    print(f"  after changing the decision:      {hg.MerkleTree.verify_proof(denied.hash(), proof, batch.merkle_root())}")


def edited(data: bytes, line: int, find: bytes, change: Callable[[bytes], bytes]) -> bytes:
    """data with one byte changed: in the given line of the log, at the last character of find."""
    lines = data.split(b"\n")
    at = lines[line].index(find) + len(find) - 1
    lines[line] = lines[line][:at] + change(lines[line][at:at + 1]) + lines[line][at + 1:]
    return b"\n".join(lines)


def first_value(data: bytes, line: int, key: bytes) -> bytes:
    """The text of a line from key up to the end of the first value after it."""
    text = data.split(b"\n")[line]
    start = text.index(key)
    return text[start:text.index(b",", start)]


def other_digit(digit: bytes) -> bytes:
    return b"1" if digit == b"0" else bytes([digit[0] - 1])


def evidence_log(keep_at: str | os.PathLike[str] | None) -> None:
    section("Evidence log: signed entries on disk, checked by a fresh process")
    genome = hg.SealedDaveda(rules=["Do no harm", "Respect privacy"])
    genome.seal()
    proof = genome.verify_action(hg.Action.delete_file("user_data.txt"))
    text = proof.to_json()
    print(f"proof as JSON            {len(text)} bytes, read back equal: {hg.Proof.from_json(text) == proof}")

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "audit.json")
        log = hg.AuditLogger(path)
        for action, denial in ((hg.Action.read_file("report.txt"), None),
                               (hg.Action.write_file("payroll.csv", b"salary=1"), "rule 'Respect privacy'"),
                               (hg.Action.delete_file("tmp/cache"), None)):
            entry = log.append(action, genome.verify_action(action), denial)
            print(f"appended {entry!r}  {action!r}  denied: {entry.denial_reason()}")
        print(f"{path.rsplit(os.sep, 1)[-1]} holds {os.path.getsize(path)} bytes, one entry per line, "
              f"signed by {log.public_key().hex()[:16]}...")

        if keep_at is not None:
            with open(path, "rb") as source, open(keep_at, "xb") as kept:
                shutil.copyfileobj(source, kept)
            print(f"log kept at {keep_at}: check it with  vorl-daveda log verify {keep_at} "
                  f"--key {log.public_key().hex()}")

        fresh = hg.AuditLogger(path)
        fresh.verify(public_key=log.public_key())
        print(f"fresh logger             {fresh!r}: chain and signatures verify under the logger's key")

        with open(path, "rb") as log_file:
            original = log_file.read()
        copy = os.path.join(folder, "copy.json")
        for what, data in (
            ("target of entry 1 (payroll -> Payroll)", edited(original, 2, b'"target":"p', lambda _: b"P")),
            ("timestamp of entry 2", edited(original, 3, b'"timestamp":1', lambda _: b"2")),
            ("prev_hash of entry 2", edited(original, 3, first_value(original, 3, b'"prev_hash":['), other_digit)),
        ):
            with open(copy, "wb") as out:
                out.write(data)
            try:
                hg.AuditLogger(copy).verify(public_key=log.public_key())
                print(f"one byte of the {what} changed: not caught")
            except Exception as error:
                print(f"one byte of the {what} changed: {str(error)[:60]}...")


def main(keep_log_at: str | os.PathLike[str] | None = None) -> None:
    """Runs the tour; keep_log_at, when given, receives a copy of the evidence log it writes."""
    print(f"vorl_daveda {hg.__version__}")
    actions()
    proof_road()
    enforcement_road()
    batch_road()
    evidence_log(keep_log_at)


if __name__ == "__main__":
    main()
