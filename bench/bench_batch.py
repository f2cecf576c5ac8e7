"""Cost of the batch road against references run in the same process.

    .venv/bin/python bench/bench_batch.py [--leaves-log2 20] [--pymerkle-log2 19] [--cpp build/bench/bench_merkle]

(a) MerkleTree.finalize() over 2^20 leaves, against the same tree built level by level in plain
    Python with hashlib, and against pymerkle's in-memory tree over the first 2^19 of the same
    leaves (if pymerkle is installed; one build of all 2^20 takes about 40 s on a small machine, so
    the default is the largest size that builds in 10-20 s). pymerkle has no separate finalize: its tree is kept complete after every append,
    so its whole build is timed, and its construction differs (it hashes each entry into a
    prefixed leaf, prefixes nodes, and leaves an odd node unpaired), so that ratio compares the
    cost of getting a root over the same leaves, not identical work. The C++ benchmark
    bench_merkle (finalize against a plain loop of the same 64-byte hashes) is run too when built:
        cmake -S . -B build/bench -G Ninja -DVORL_BUILD_BENCH=ON && cmake --build build/bench -j2
(b) BatchAuditor.record(decision), against hashlib.sha256 of the same decision's compact JSON bytes.
    record also writes the JSON, copies the decision, appends the leaf and reads the clock for the
    time limit; the limits are so large that no commit happens while timing. It is timed twice: in
    a new auditor, whose buffers grow (and fault in fresh pages) as the batch fills, and in an
    auditor that has already committed one batch of the same size and so reuses its buffers.
(c) MerkleTree.verify_proof of a 20-step proof (from the 2^20-leaf tree), against the same check
    written as a plain-Python hashlib loop.

Every comparison runs in alternating rounds, so that drift in the machine's speed hits both sides
alike, and reports the median ratio with its minimum and maximum over the rounds.
"""

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import time

import vorl_daveda as hg

ROUNDS = 5
RECORD_ROUNDS = 9  # record is short and the machine noisy: more rounds for a steadier median
PYMERKLE_ROUNDS = 3
RECORDS_PER_ROUND = 200_000
VERIFIES_PER_ROUND = 50_000
NO_LIMIT = 2**63


def spread(ratios):
    low, mid, high = min(ratios), statistics.median(ratios), max(ratios)
    return f"ratio median {mid:6.3f}  (min {low:.3f}, max {high:.3f}; max/min {high / low:.2f})"


def python_root(leaves):
    sha256 = hashlib.sha256
    level = leaves
    while len(level) > 1:
        if len(level) % 2:
            level = level + [level[-1]]
        level = [sha256(level[i] + level[i + 1]).digest() for i in range(0, len(level), 2)]
    return level[0]


def python_verify(leaf, proof, root):
    sha256 = hashlib.sha256
    node = leaf
    for sibling, is_left in proof:
        node = sha256(sibling + node).digest() if is_left else sha256(node + sibling).digest()
    return node == root


def timed(fn, *args):
    start = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - start, result


def filled_tree(decisions):
    tree = hg.MerkleTree()
    for d in decisions:
        tree.add_decision(d)
    return tree


def bench_finalize(decisions, leaves):
    ours, plain, ratios = [], [], []
    root = None
    for _ in range(ROUNDS):
        tree = filled_tree(decisions)  # fresh, so that every round allocates its levels
        t_plain, plain_root = timed(python_root, leaves)
        t_ours, root = timed(tree.finalize)
        assert root == plain_root
        ours.append(t_ours)
        plain.append(t_plain)
        ratios.append(t_ours / t_plain)
    n = len(leaves)
    print(f"(a) finalize over {n} leaves ({n - 1} node hashes), {ROUNDS} rounds")
    print(f"    MerkleTree.finalize        {statistics.median(ours) * 1e3:9.1f} ms  "
          f"({statistics.median(ours) * 1e9 / (n - 1):6.1f} ns/node)")
    print(f"    plain-Python hashlib build {statistics.median(plain) * 1e3:9.1f} ms  "
          f"({statistics.median(plain) * 1e9 / (n - 1):6.1f} ns/node)")
    print(f"    finalize / hashlib build   {spread(ratios)}")
    return tree, root


def bench_pymerkle(decisions, leaves, log2):
    try:
        from pymerkle import InmemoryTree
    except ImportError:
        print("    pymerkle                   not installed; skipped")
        return
    subset_decisions, subset = decisions[:1 << log2], leaves[:1 << log2]

    def pymerkle_build():
        tree = InmemoryTree(algorithm="sha256")
        append = tree.append_entry
        for leaf in subset:
            append(leaf)
        return tree.get_root()

    ours, theirs, ratios = [], [], []
    for _ in range(PYMERKLE_ROUNDS):
        tree = filled_tree(subset_decisions)
        t_theirs, _ = timed(pymerkle_build)
        t_ours, _ = timed(tree.finalize)
        ours.append(t_ours)
        theirs.append(t_theirs)
        ratios.append(t_ours / t_theirs)
    n = len(subset)
    print(f"    pymerkle InmemoryTree, {n} leaves, {PYMERKLE_ROUNDS} rounds")
    print(f"      MerkleTree.finalize      {statistics.median(ours) * 1e3:9.1f} ms  "
          f"({statistics.median(ours) * 1e9 / n:8.1f} ns/leaf)")
    print(f"      pymerkle build           {statistics.median(theirs) * 1e3:9.1f} ms  "
          f"({statistics.median(theirs) * 1e9 / n:8.1f} ns/leaf)")
    print(f"      finalize / pymerkle      {spread(ratios)}")


def run_cpp_bench(path):
    if not os.path.exists(path):
        print(f"    C++ bench_merkle not built at {path}; see this file's docstring")
        return
    output = subprocess.run([path], capture_output=True, text=True, check=True).stdout
    print("    C++ bench_merkle (finalize against a plain loop of the same sha256_64 calls):")
    for line in output.splitlines():
        print(f"      {line}")


def compact_json(decision, verdict):
    record = {"id": decision.id, "timestamp_ns": decision.timestamp_ns, "action_type": verdict,
              "action": decision.action, "rule_applied": decision.rule_applied,
              "violation_count": decision.violation_count, "metadata": None}
    return json.dumps(record, separators=(",", ":"), ensure_ascii=False).encode()


def bench_record():
    d = hg.AuditDecision("decision-000042", hg.DecisionType.deny(), "delete /etc/passwd")
    d.with_rule("Do no harm")
    d.with_violation_count(3)
    data = compact_json(d, "Deny")
    assert hashlib.sha256(data).digest() == d.hash()

    def fresh_auditor():
        return hg.BatchAuditor(NO_LIMIT, NO_LIMIT)

    def warm_auditor():
        # One batch of the same size recorded and committed first: the auditor keeps the capacity
        # of its buffers, as a long-running auditor does from its second batch on.
        auditor = fresh_auditor()
        for _ in range(RECORDS_PER_ROUND):
            auditor.record(d)
        auditor.commit_batch()
        return auditor

    def ours(make_auditor):
        auditor = make_auditor()
        record = auditor.record
        start = time.perf_counter_ns()
        for _ in range(RECORDS_PER_ROUND):
            record(d)
        elapsed = time.perf_counter_ns() - start
        assert auditor.pending_count() == RECORDS_PER_ROUND
        return elapsed / RECORDS_PER_ROUND

    def reference():
        sha256 = hashlib.sha256
        start = time.perf_counter_ns()
        for _ in range(RECORDS_PER_ROUND):
            sha256(data).digest()
        return (time.perf_counter_ns() - start) / RECORDS_PER_ROUND

    cold, warm, theirs = [], [], []
    for _ in range(RECORD_ROUNDS):
        theirs.append(reference())
        cold.append(ours(fresh_auditor))
        warm.append(ours(warm_auditor))
    print(f"(b) record against sha256 of the same {len(data)} JSON bytes, "
          f"{RECORD_ROUNDS} rounds of {RECORDS_PER_ROUND}")
    print(f"    hashlib.sha256(...).digest {statistics.median(theirs):9.1f} ns")
    print(f"    record, first batch        {statistics.median(cold):9.1f} ns  (buffers growing from empty)")
    print(f"    record, later batch        {statistics.median(warm):9.1f} ns  (buffers kept from a committed batch)")
    print(f"    first batch / sha256       {spread([c / t for c, t in zip(cold, theirs)])}")
    print(f"    later batch / sha256       {spread([w / t for w, t in zip(warm, theirs)])}")


def bench_verify(tree, root, leaves):
    index = len(leaves) // 3
    proof, leaf = tree.get_proof(index), leaves[index]
    assert hg.MerkleTree.verify_proof(leaf, proof, root) and python_verify(leaf, proof, root)
    verify = hg.MerkleTree.verify_proof

    def ours():
        start = time.perf_counter_ns()
        for _ in range(VERIFIES_PER_ROUND):
            verify(leaf, proof, root)
        return (time.perf_counter_ns() - start) / VERIFIES_PER_ROUND

    def reference():
        start = time.perf_counter_ns()
        for _ in range(VERIFIES_PER_ROUND):
            python_verify(leaf, proof, root)
        return (time.perf_counter_ns() - start) / VERIFIES_PER_ROUND

    mine, theirs = [], []
    for _ in range(ROUNDS):
        theirs.append(reference())
        mine.append(ours())
    ratios = [m / t for m, t in zip(mine, theirs)]
    print(f"(c) verify_proof of a {len(proof)}-step proof, {ROUNDS} rounds of {VERIFIES_PER_ROUND}")
    print(f"    MerkleTree.verify_proof    {statistics.median(mine):9.1f} ns")
    print(f"    plain-Python hashlib loop  {statistics.median(theirs):9.1f} ns")
    print(f"    verify_proof / loop        {spread(ratios)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--leaves-log2", type=int, default=20)
    parser.add_argument("--pymerkle-log2", type=int, default=19)
    parser.add_argument("--cpp", default=os.path.join(os.path.dirname(__file__), "..", "build", "bench",
                                                      "bench_merkle"))
    args = parser.parse_args()

    n = 1 << args.leaves_log2
    approve = hg.DecisionType.approve()
    decisions = [hg.AuditDecision(f"d{i}", approve, "read notes.txt") for i in range(n)]
    leaves = [d.hash() for d in decisions]

    tree, root = bench_finalize(decisions, leaves)
    bench_pymerkle(decisions, leaves, min(args.pymerkle_log2, args.leaves_log2))
    run_cpp_bench(args.cpp)
    bench_record()
    bench_verify(tree, root, leaves)


if __name__ == "__main__":
    main()
