"""Eight threads at once on shared objects, each doing a fixed amount of mixed work: one genome making
proofs, proof auditors with a memory and (where Redis is available) a Redis nonce store racing to
accept them, one audit log appended and verified, one batch auditor recording and committing.

What must hold is exact, whatever the interleaving: each proof accepted once by each auditor and
refused as a replay every other time, each entry in the log once with a chain that verifies, each
decision in exactly one batch, no borrow error (none of these calls conflicts in one thread) and no
thread left hanging."""

import collections
import threading

import pytest

import vorl_daveda as hg

THREADS = 8
ITERATIONS = 40
BATCH_SIZE = 16
VERDICTS = [hg.DecisionType.approve, hg.DecisionType.deny, hg.DecisionType.violation, hg.DecisionType.hard_reset]
# A generous bound on each join: it turns a deadlock into a failure instead of a hung run.
JOIN_TIMEOUT = 600


def replay(proof):
    return f"Replay attack detected: nonce already used ({proof.nonce_hex()})"


@pytest.fixture(params=["memory", "memory and redis"])
def auditors(request, genome):
    """The auditors the threads share, by store name: always one with a memory store, and one with a
    store on the test run's Redis server (skipped where the Redis tests skip)."""
    shared = {"memory": hg.ProofAuditor.trusting(genome.public_key(), hg.MemoryNonceStore())}
    if request.param == "memory and redis":
        server = request.getfixturevalue("shared_redis")
        store = hg.RedisNonceStore(server.url, prefix=request.getfixturevalue("prefix"))
        shared["redis"] = hg.ProofAuditor.trusting(genome.public_key(), store)
    return shared


def test_eight_threads_of_mixed_work_on_shared_objects(tmp_path, genome, auditors):
    log_path = tmp_path / "audit.json"
    logger = hg.AuditLogger(str(log_path))
    batches = hg.BatchAuditor(BATCH_SIZE, 3600)
    start = threading.Barrier(THREADS)
    # Each thread hands every proof it makes to the next thread, which audits it too: the two race
    # to have it accepted.
    inboxes = [collections.deque() for _ in range(THREADS)]
    made, outcomes, appended, errors = [], [], [], []
    auto_committed, flushed, checked_batches = [], [], []

    def audit(proof):
        for name, auditor in auditors.items():
            try:
                auditor.verify_proof(proof)
                outcomes.append((name, proof.nonce_hex(), "accepted"))
            except hg.AuditorError as error:
                outcomes.append((name, proof.nonce_hex(), str(error)))

    def audit_inbox(k):
        while inboxes[k]:
            audit(inboxes[k].popleft())

    def work(k):
        start.wait()
        for i in range(ITERATIONS):
            action = hg.Action.read_file(f"/srv/{k}/{i}")
            proof = genome.verify_action(action)
            made.append(proof)
            inboxes[(k + 1) % THREADS].append(proof)
            audit(proof)
            audit_inbox(k)
            appended.append(logger.append(action, proof))
            if i % 10 == 9:
                logger.verify()
            batch = batches.record(hg.AuditDecision(f"{k}-{i}", VERDICTS[(k + i) % 4](), f"read /srv/{k}/{i}"))
            if batch is not None:
                auto_committed.append(batch)
                checked_batches.append(batches.verify_batch(batch))
            if i % 13 == 12:
                batch = batches.flush()
                if batch is not None:
                    flushed.append(batch)
        # Every thread has handed over its last proof once all have passed this point.
        start.wait(timeout=JOIN_TIMEOUT)
        audit_inbox(k)

    def guarded(k):
        try:
            work(k)
        except BaseException as error:  # a borrow conflict or any other failure lands here
            errors.append(error)
            start.abort()

    threads = [threading.Thread(target=guarded, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=JOIN_TIMEOUT)
    assert not [t for t in threads if t.is_alive()], "threads still running: deadlock"
    assert errors == []

    # Each proof was audited twice by each auditor, by its maker and the next thread: accepted once,
    # refused as a replay once.
    total = THREADS * ITERATIONS
    assert len(made) == total and len({p.nonce_hex() for p in made}) == total
    by_proof = collections.defaultdict(list)
    for name, nonce, outcome in outcomes:
        by_proof[name, nonce].append(outcome)
    for proof in made:
        for name in auditors:
            assert sorted(by_proof[name, proof.nonce_hex()]) == sorted(["accepted", replay(proof)]), (name, proof)
    assert len(outcomes) == 2 * total * len(auditors)

    # The log holds every entry once, in a chain that verifies, in this logger and in a fresh one.
    assert logger.entry_count() == total
    entries = logger.entries()
    assert [e.index for e in entries] == list(range(total))
    assert sorted(e.current_hash() for e in entries) == sorted(e.current_hash() for e in appended)
    assert sorted(e.action().action_hash() for e in entries) == sorted(
        hg.Action.read_file(f"/srv/{k}/{i}").action_hash() for k in range(THREADS) for i in range(ITERATIONS))
    logger.verify(logger.public_key())
    reopened = hg.AuditLogger(str(log_path))
    assert reopened.entry_count() == total
    reopened.verify(logger.public_key())

    # Every decision is in exactly one batch: record committed each batch that it filled, flush the
    # ones it found part-filled.
    last = batches.flush()
    if last is not None:
        flushed.append(last)
    assert batches.pending_count() == 0
    committed = auto_committed + flushed
    assert sum(b.decision_count for b in committed) == total
    assert all(b.decision_count == BATCH_SIZE for b in auto_committed)
    assert all(1 <= b.decision_count < BATCH_SIZE for b in flushed)
    assert sorted(b.signature() for b in batches.get_completed_batches()) == sorted(b.signature() for b in committed)
    assert checked_batches == [True] * len(auto_committed)
    assert all(batches.verify_batch(b) for b in flushed)
