"""The evidence log as a transparency log: the tree of its entries' chain hashes, signed checkpoints
of it, inclusion and consistency proofs from the logger checked against the RFC 9162 construction
written with hashlib in test_tlog and against the Go checksum database's packages, and verify(since=)
catching a log cut short, rolled back or forked."""

import json
import shutil

import pytest

import vorl_daveda as hg
from test_checkpoint import notecheck  # noqa: F401  (a fixture)
from test_tlog import consistency, mth, path, tlogcheck  # noqa: F401  (tlogcheck is a fixture)

ORIGIN = "example.org/evidence"
ACTION = hg.Action.read_file("/srv/report.txt")


@pytest.fixture
def store():
    return hg.SoftwareKeyStore.generate()


def write_log(path_, genome, store, count, start=0):
    """A logger over path_ with count more entries, some appended one by one, some together."""
    logger = hg.AuditLogger(str(path_), key_store=store)
    proof = genome.verify_action(ACTION)
    for i in range(start, start + count):
        if i % 3 == 0:
            logger.append(hg.Action.read_file(f"/srv/{i}"), proof)
        else:
            logger.append_many([(hg.Action.read_file(f"/srv/{i}"), proof, f"rule {i}")])
    return logger


def leaves_of(logger):
    return [entry.current_hash() for entry in logger.entries()]


def test_checkpoints_and_proofs_are_those_of_the_tree_of_the_entries(tmp_path, genome, store):
    logger = write_log(tmp_path / "audit.json", genome, store, 13)
    leaves = leaves_of(logger)
    checkpoint = logger.checkpoint(ORIGIN)
    assert (checkpoint.origin, checkpoint.size, checkpoint.root_hash()) == (ORIGIN, 13, mth(leaves))
    checkpoint.verify(logger.public_key())
    assert hg.Checkpoint.from_text(checkpoint.text()) == checkpoint

    # Proofs of every entry in every tree size, and between every two sizes, from this logger and
    # from a new one that reads the tree's side file.
    for reader in (logger, hg.AuditLogger(str(tmp_path / "audit.json"))):
        for n in range(1, 14):
            root = mth(leaves[:n])
            for i in range(n):
                proof = reader.inclusion_proof(i, n)
                assert proof == path(i, leaves[:n])
                assert hg.verify_inclusion(leaves[i], i, n, proof, root) is True
            for m in range(1, n + 1):
                assert reader.consistency_proof(m, n) == consistency(m, leaves[:n])
        assert reader.inclusion_proof(4) == path(4, leaves) and reader.consistency_proof(5) == consistency(5, leaves)


@pytest.mark.parametrize("call, message", [
    (lambda log: log.inclusion_proof(5), "index 5 is not below the tree size 5"),
    (lambda log: log.inclusion_proof(0, 6), "size 6 is larger than the log's 5 entries"),
    (lambda log: log.consistency_proof(0), "old size 0 has no consistency proof"),
    (lambda log: log.consistency_proof(4, 3), "old size 4 is larger than new size 3"),
    (lambda log: log.consistency_proof(1, 6), "size 6 is larger than the log's 5 entries"),
])
def test_bad_sizes_and_indexes_are_refused(tmp_path, genome, store, call, message):
    logger = write_log(tmp_path / "audit.json", genome, store, 5)
    with pytest.raises(ValueError) as info:
        call(logger)
    assert str(info.value) == message


def test_a_damaged_side_file_is_not_used_and_written_anew_by_the_next_append(tmp_path, genome, store):
    logger = write_log(tmp_path / "audit.json", genome, store, 9)
    side = tmp_path / "audit.json.tree"
    data = bytearray(side.read_bytes())
    data[8 + 32 * 4] ^= 1
    side.write_bytes(bytes(data))
    reader = hg.AuditLogger(str(tmp_path / "audit.json"), key_store=store)
    leaves = leaves_of(reader)
    assert reader.inclusion_proof(4, 9) == path(4, leaves)
    assert reader.checkpoint(ORIGIN).root_hash() == logger.checkpoint(ORIGIN).root_hash() == mth(leaves)
    reader.append(ACTION, genome.verify_action(ACTION))
    assert side.read_bytes()[:8] == b"VORLTRE1" and bytes(data) != side.read_bytes()
    assert hg.AuditLogger(str(tmp_path / "audit.json")).inclusion_proof(4) == path(4, leaves_of(reader))


def test_verify_since_a_checkpoint_catches_a_log_cut_short_rolled_back_or_forked(tmp_path, genome, store):
    log_path = tmp_path / "audit.json"
    logger = write_log(log_path, genome, store, 8)
    older = tmp_path / "older.json"
    shutil.copyfile(log_path, older)
    write_log(log_path, genome, store, 5, start=8)
    checkpoint = hg.AuditLogger(str(log_path)).checkpoint(ORIGIN)
    assert checkpoint.size == 13

    # The log goes on: it still extends the checkpoint.
    write_log(log_path, genome, store, 2, start=13)
    hg.AuditLogger(str(log_path)).verify(store_key(logger), since=checkpoint)

    def refused(path_, message):
        with pytest.raises(Exception) as info:
            hg.AuditLogger(str(path_)).verify(trusted_keys=[store_key(logger)], since=checkpoint)
        assert type(info.value) is Exception and str(info.value) == message

    # Cut short: the last entries taken away.
    cut = tmp_path / "cut.json"
    entries = json.loads(log_path.read_text())
    cut.write_text("[\n" + ",\n".join(json.dumps(e, separators=(",", ":")) for e in entries[:10]) + "\n]\n")
    refused(cut, "log has 10 entries, fewer than the checkpoint's 13")
    # Rolled back to the older copy, which then took other entries, signed by the same key.
    write_log(older, genome, store, 7, start=100)
    refused(older, "log does not extend the checkpoint: root at size 13 differs")
    # Forked: rewritten from entry 5 on, a valid chain under the same key.
    fork = tmp_path / "fork.json"
    fork.write_text("[\n" + ",\n".join(json.dumps(e, separators=(",", ":")) for e in entries[:5]) + "\n]\n")
    write_log(fork, genome, store, 10, start=200)
    hg.AuditLogger(str(fork)).verify(trusted_keys=[store_key(logger)])
    refused(fork, "log does not extend the checkpoint: root at size 13 differs")


def store_key(logger):
    return logger.public_key()


def test_go_checks_the_loggers_proofs_and_opens_its_checkpoints(tmp_path, genome, store, tlogcheck, notecheck):
    logger = write_log(tmp_path / "audit.json", genome, store, 11)
    leaves = leaves_of(logger)
    checks = []
    for n in range(1, 12):
        root = mth(leaves[:n]).hex()
        for i in range(n):
            checks.append({"kind": "inclusion", "leaf_data": leaves[i].hex(), "index": i, "size": n,
                           "proof": [h.hex() for h in logger.inclusion_proof(i, n)], "root": root})
        for m in range(1, n + 1):
            checks.append({"kind": "consistency", "old_size": m, "new_size": n, "old_root": mth(leaves[:m]).hex(),
                           "new_root": root, "proof": [h.hex() for h in logger.consistency_proof(m, n)]})
    assert tlogcheck(leaves, checks)["checks"] == [""] * len(checks)

    checkpoint = logger.checkpoint(ORIGIN)
    opened = notecheck("open", hg.Checkpoint.verifier_key(logger.public_key(), ORIGIN), stdin=checkpoint.text())
    assert opened.returncode == 0, opened.stderr
    assert opened.stdout.startswith(f"{ORIGIN}\n11\n")
