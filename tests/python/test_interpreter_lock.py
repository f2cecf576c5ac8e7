"""Which calls let other Python threads run while they check signatures or hash, seen without any
clock: the calls are made from C, so the only way another thread can run in the middle of them is a
call that releases the interpreter lock. And what threads sharing one object see meanwhile."""

import collections
import hashlib
import itertools
import operator
import sys
import threading

import pytest

import vorl_daveda as hg


def another_thread_ran_inside(calls, rounds):
    """Whether a watching Python thread ran while the calls call(*args), for args in arguments, were
    being made, trying up to rounds times; calls() gives each round's (call, arguments).

    The calls are made by itertools.starmap drained by a zero-length deque: C code that never
    offers the interpreter lock to another thread between two calls. The watcher can therefore see
    the argument iterator part-way through only if some call released the lock. A tiny switch
    interval makes the watcher ask for the lock at once, and CPython then hands it over at the
    calling thread's next release of it."""
    state = {"current": None, "count": 0, "seen": False, "stop": False}

    def watch():
        while not state["stop"]:
            current = state["current"]
            if current is not None and 0 < operator.length_hint(current) < state["count"]:
                state["seen"] = True

    previous = sys.getswitchinterval()
    watcher = threading.Thread(target=watch)
    sys.setswitchinterval(1e-6)
    watcher.start()
    try:
        for _ in range(rounds):
            call, arguments = calls()
            current = iter(arguments)
            state["count"] = len(arguments)
            state["current"] = current
            collections.deque(itertools.starmap(call, current), maxlen=0)
            state["current"] = None
            if state["seen"]:
                break
    finally:
        state["stop"] = True
        watcher.join()
        sys.setswitchinterval(previous)
    return state["seen"]


def sha256(data):
    return hashlib.sha256(data).digest()


def long_merkle_proof(steps):
    """A leaf, an inclusion proof of the given number of steps and the root it leads to, rebuilt
    with hashlib (the batch tree's node is SHA-256 of left || right)."""
    leaf = sha256(b"leaf")
    proof, current = [], leaf
    for i in range(steps):
        sibling = sha256(i.to_bytes(4, "big"))
        is_left = i % 3 == 0
        proof.append((sibling, is_left))
        current = sha256(sibling + current) if is_left else sha256(current + sibling)
    return leaf, proof, current


def decision(i, kind=hg.DecisionType.approve):
    return hg.AuditDecision(f"d-{i}", kind(), f"read /srv/{i}")


def proof_audits(request):
    genome = request.getfixturevalue("genome")
    proofs = [(genome.verify_action(hg.Action.read_file(f"/srv/{i}")),) for i in range(40)]
    # A fresh auditor each round, which has seen none of the proofs.
    return lambda: (hg.ProofAuditor.trusting(genome.public_key()).verify_proof, proofs)


def genome_proofs(request):
    genome = request.getfixturevalue("genome")
    return lambda: (genome.verify_action, [(hg.Action.read_file(f"/srv/{i}"),) for i in range(40)])


def batch_checks(request):
    auditor = hg.BatchAuditor(1000, 3600)
    auditor.record(decision(1))
    batch = auditor.commit_batch()
    return lambda: (auditor.verify_batch, [(batch,)] * 40)


def long_proof_replays(request):
    leaf, proof, root = long_merkle_proof(200)
    assert hg.MerkleTree.verify_proof(leaf, proof, root) is True
    return lambda: (hg.MerkleTree.verify_proof, [(leaf, proof, root)] * 20)


def large_tree_builds(request):
    tree = hg.MerkleTree()
    for i in range(2000):
        tree.add_decision(decision(i))
    return lambda: (hg.MerkleTree.finalize, [(tree,)] * 20)


def token_key_checks(request):
    store, _ = request.getfixturevalue("token_key")
    data = b"evidence" * 64
    signature = store.sign(data)
    return lambda: (store.verify, [(data, signature)] * 40)


@pytest.mark.parametrize("calls", [proof_audits, genome_proofs, batch_checks, long_proof_replays, large_tree_builds,
                                   token_key_checks])
def test_checks_on_private_copies_let_another_thread_run(request, calls):
    # Bounded only so that a call holding the lock fails instead of looping forever.
    assert another_thread_ran_inside(calls(request), rounds=500)


def test_the_watchdog_keeps_the_interpreter_lock_which_also_shows_the_watcher_sees_only_releases():
    watchdog = hg.Watchdog(["no delete"], "capsule")
    actions = [(hg.Action.read_file(f"/srv/{i}"),) for i in range(40)]
    assert not another_thread_ran_inside(lambda: (watchdog.verify_action, actions), rounds=20)


def test_batches_checked_by_threads_while_one_records_and_commits_on_the_same_auditor():
    # verify_batch holds a shared borrow without the interpreter lock while record and commit_batch
    # need an exclusive one: they wait for each other, and no call sees a borrow conflict.
    auditor = hg.BatchAuditor(7, 3600)
    stranger = hg.BatchAuditor(7, 3600)
    for i in range(3):
        auditor.record(decision(i))
        stranger.record(decision(i))
    own, foreign = auditor.commit_batch(), stranger.commit_batch()
    start = threading.Barrier(5)
    outcomes, failures = collections.Counter(), []

    def check():
        start.wait()
        for _ in range(150):
            try:
                outcomes[auditor.verify_batch(own)] += 1
            except hg.CryptoError:
                failures.append("own refused")
            try:
                auditor.verify_batch(foreign)
                failures.append("foreign accepted")
            except hg.CryptoError as error:
                outcomes[str(error)] += 1

    committed = []

    def record():
        start.wait()
        for i in range(140):
            batch = auditor.record(decision(100 + i, hg.DecisionType.deny))
            if batch is not None:
                committed.append(batch)
        committed.append(auditor.flush())

    errors = []

    def guarded(work):
        try:
            work()
        except BaseException as error:  # a borrow conflict would land here
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(work,)) for work in [check] * 4 + [record]]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert errors == [] and failures == []
    assert outcomes == {True: 600, "Invalid cryptographic signature detected": 600}
    assert committed[-1] is None  # 140 decisions fill 20 batches exactly
    assert [b.decision_count for b in committed[:-1]] == [7] * 20
    assert all(auditor.verify_batch(b) for b in committed[:-1])
