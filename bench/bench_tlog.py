"""The evidence log's transparency tree from Python, each row against a reference run in the same
process, with ratios:

- AuditLogger.append on a 10^6-entry log with its tree (what the tree adds to an append is measured
  in C++, where it can be taken apart: build/bench/bench_log_tree);
- an inclusion proof at 10^6 entries (AuditLogger.inclusion_proof), and its verification
  (verify_inclusion) against a Python hashlib loop over the same path, as RFC 9162 checks one;
- a consistency proof at 10^6 entries, and its verification against the same kind of loop;
- opening the 10^6-entry log with and without a usable side file (the tree built again and compared
  with it, or kept in memory).

    .venv/bin/python bench/bench_tlog.py [--entries N] [--workdir DIR]

The log comes from log_builder (valid signed entries, written fast); --workdir keeps it between runs.
"""

import argparse
import hashlib
import os
import random
import shutil
import statistics
import tempfile
import time

import vorl_daveda as hg

from log_builder import build_log


def median_us(fn, items):
    times = []
    for item in items:
        started = time.perf_counter()
        fn(item)
        times.append(time.perf_counter() - started)
    return statistics.median(times) * 1e6


def node(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def python_inclusion(leaf_data, index, size, proof, root):
    fn, sn, r = index, size - 1, hashlib.sha256(b"\x00" + leaf_data).digest()
    for p in proof:
        if sn == 0:
            return False
        if fn & 1 or fn == sn:
            r = node(p, r)
            while not fn & 1 and fn != 0:
                fn, sn = fn >> 1, sn >> 1
        else:
            r = node(r, p)
        fn, sn = fn >> 1, sn >> 1
    return sn == 0 and r == root


def python_consistency(old_size, new_size, old_root, new_root, proof):
    if old_size == new_size:
        return old_root == new_root and not proof
    path = list(proof)
    if old_size & (old_size - 1) == 0:
        path.insert(0, old_root)
    fn, sn = old_size - 1, new_size - 1
    while fn & 1:
        fn, sn = fn >> 1, sn >> 1
    fr = sr = path[0]
    for c in path[1:]:
        if sn == 0:
            return False
        if fn & 1 or fn == sn:
            fr, sr = node(c, fr), node(c, sr)
            while not fn & 1 and fn != 0:
                fn, sn = fn >> 1, sn >> 1
        else:
            sr = node(sr, c)
        fn, sn = fn >> 1, sn >> 1
    return fr == old_root and sr == new_root and sn == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--entries", type=int, default=1_000_000)
    parser.add_argument("--workdir")
    args = parser.parse_args()
    folder = args.workdir or tempfile.mkdtemp(prefix="vorl-bench-tlog-")
    os.makedirs(folder, exist_ok=True)
    base = os.path.join(folder, f"log-{args.entries}.json")
    if not os.path.exists(base):
        started = time.perf_counter()
        build_log(base, args.entries)
        print(f"(built a {args.entries:,}-entry log in {time.perf_counter() - started:.0f} s)")
    path = os.path.join(folder, "tlog.json")
    for leftover in (path, path + ".tree", path + ".journal"):
        if os.path.exists(leftover):
            os.remove(leftover)
    shutil.copyfile(base, path)
    n = args.entries
    print(f"log of {n:,} entries, {os.path.getsize(path) / 2**20:,.0f} MiB")

    started = time.perf_counter()
    logger = hg.AuditLogger(path)
    no_side_file = time.perf_counter() - started
    genome = hg.SealedDaveda(rules=["Do no harm"])
    genome.seal()
    action = hg.Action.read_file("/srv/report.txt")
    logger.append(action, genome.verify_action(action))  # writes the side file
    started = time.perf_counter()
    logger = hg.AuditLogger(path)
    with_side_file = time.perf_counter() - started
    n = logger.entry_count()
    print(f"[open] AuditLogger(path): {with_side_file:.2f} s with its side file, "
          f"{no_side_file:.2f} s without (tree built in memory)")

    rng = random.Random(7)
    indexes = [rng.randrange(n) for _ in range(2000)]
    root = logger.root_hash()
    leaves = {i: logger.entry(i).current_hash() for i in indexes}
    proofs = {i: logger.inclusion_proof(i) for i in indexes}
    proof_us = median_us(lambda i: logger.inclusion_proof(i), indexes)
    ours = median_us(lambda i: hg.verify_inclusion(leaves[i], i, n, proofs[i], root), indexes)
    assert all(python_inclusion(leaves[i], i, n, proofs[i], root) for i in indexes[:50])
    theirs = median_us(lambda i: python_inclusion(leaves[i], i, n, proofs[i], root), indexes)
    print(f"[inclusion] proof at {n:,} entries: {proof_us:.1f} µs (target 50 µs); "
          f"verify_inclusion {ours:.1f} µs, Python hashlib loop {theirs:.1f} µs: {ours / theirs:.2f}x its time "
          f"({len(proofs[indexes[0]])} hashes)")

    sizes = [rng.randrange(1, n) for _ in range(500)]
    old_roots = {m: logger.root_hash(m) for m in sizes}
    consistency = {m: logger.consistency_proof(m) for m in sizes}
    proof_us = median_us(lambda m: logger.consistency_proof(m), sizes)
    ours = median_us(lambda m: hg.verify_consistency(m, n, old_roots[m], root, consistency[m]), sizes)
    assert all(python_consistency(m, n, old_roots[m], root, consistency[m]) for m in sizes[:50])
    theirs = median_us(lambda m: python_consistency(m, n, old_roots[m], root, consistency[m]), sizes)
    print(f"[consistency] proof at {n:,} entries: {proof_us:.1f} µs; verify_consistency {ours:.1f} µs, "
          f"Python hashlib loop {theirs:.1f} µs: {ours / theirs:.2f}x its time")

    appends = median_us(lambda _: logger.append(action, genome.verify_action(action)), range(200))
    print(f"[append] AuditLogger.append with the tree at {n:,} entries: {appends:,.1f} µs "
          f"(the tree's share: build/bench/bench_log_tree)")


if __name__ == "__main__":
    main()
