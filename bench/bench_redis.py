"""Replay protection on Redis, measured in one run against a redis-server the benchmark starts for
itself (on a UNIX socket in a temporary folder; it is stopped at the end).

    .venv/bin/pip install redis      # the reference client
    .venv/bin/python bench/bench_redis.py

1. verify_proof through a RedisNonceStore (signing data + verify + time check + one SET NX EX by
   the module's own client), against its reference: one raw crypto_sign_verify_detached plus one
   SET NX EX of a key of the same shape by redis-py to the same server.
2. Proofs per second audited by 8 processes, each with its own auditor, all sharing one server
   (and, for scale, by one process alone).
"""

import ctypes
import multiprocessing
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import vorl_daveda as hg

from reference import libsodium

try:
    import redis
except ImportError:
    raise SystemExit("this benchmark compares with redis-py: .venv/bin/pip install redis")

ROUNDS = 7
PER_ROUND = 2000
PROCESSES = 8
PER_PROCESS = 2000
FLEET_RUNS = 3


def start_server(folder):
    path = os.path.join(folder, "redis.sock")
    server = subprocess.Popen(
        [shutil.which("redis-server") or "redis-server", "--port", "0", "--unixsocket", path, "--dir", folder,
         "--save", "", "--appendonly", "no", "--logfile", os.path.join(folder, "redis.log"), "--daemonize", "no"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            with socket.socket(socket.AF_UNIX) as probe:
                probe.connect(path)
                return server, path
        except OSError:
            time.sleep(0.02)
    server.kill()
    raise SystemExit("redis-server did not start")


def per_call_ns(fn, items):
    start = time.perf_counter_ns()
    for item in items:
        fn(item)
    return (time.perf_counter_ns() - start) / len(items)


def single_process(lib, socket_path, genome):
    pk = ctypes.create_string_buffer(genome.public_key(), 32)
    client = redis.Redis(unix_socket_path=socket_path)
    store = hg.RedisNonceStore("unix:" + socket_path, prefix="bench:ours:")
    auditor = hg.ProofAuditor.trusting(genome.public_key(), store)
    action = hg.Action.delete_file("user_data.txt")

    # Every audited proof is fresh (a replayed one would stop at the replay check), and so is every
    # reference key; the reference verifies the same proof's signature over the same bytes.
    proofs = [genome.verify_action(action) for _ in range(PER_ROUND * ROUNDS)]
    signed = [(proof.signature_bytes(), signing_data(proof), "bench:ref:" + proof.nonce_hex()) for proof in proofs]

    def reference(item):
        signature, data, key = item
        if lib.crypto_sign_verify_detached(signature, data, ctypes.c_ulonglong(len(data)), pk) != 0:
            raise AssertionError("raw verify failed")
        if not client.set(key, 1, nx=True, ex=61):
            raise AssertionError("reference key already present")

    ours, theirs = [], []
    for r in range(ROUNDS):
        part = slice(r * PER_ROUND, (r + 1) * PER_ROUND)
        theirs.append(per_call_ns(reference, signed[part]))
        ours.append(per_call_ns(auditor.verify_proof, proofs[part]))
    return statistics.median(ours), statistics.median(theirs)


def signing_data(proof):
    """The bytes a proof's signature covers, rebuilt from its readable fields."""
    return (proof.nonce_bytes() + proof.timestamp().to_bytes(8, "little") + proof.ttl_seconds.to_bytes(8, "little")
            + bytes.fromhex(proof.action_hash) + proof.daveda_hash.encode())


def _audit(store, public_key, proofs, start, done):
    auditor = hg.ProofAuditor.trusting(public_key, store)
    start.wait()
    for proof in proofs:
        auditor.verify_proof(proof)
    done.put(len(proofs))


def proofs_per_second(socket_path, genome, processes):
    store = hg.RedisNonceStore("unix:" + socket_path, prefix=f"bench:fleet:{time.monotonic_ns()}:")
    action = hg.Action.read_file("/var/log/syslog")
    batches = [[genome.verify_action(action) for _ in range(PER_PROCESS)] for _ in range(processes)]
    context = multiprocessing.get_context("fork")
    start, done = context.Barrier(processes + 1), context.Queue()
    workers = [context.Process(target=_audit, args=(store, genome.public_key(), batch, start, done))
               for batch in batches]
    for worker in workers:
        worker.start()
    start.wait()
    began = time.perf_counter()
    audited = sum(done.get(timeout=300) for _ in workers)
    elapsed = time.perf_counter() - began
    for worker in workers:
        worker.join()
        if worker.exitcode != 0:
            raise SystemExit("an auditing process failed")
    if store.count() != audited:
        raise SystemExit("not every audited proof was recorded")
    return audited / elapsed


def main():
    lib = libsodium()
    genome = hg.SealedDaveda(["Do no harm", "Respect privacy"])
    genome.seal()
    folder = tempfile.mkdtemp(prefix="vorl-bench-redis-")
    server, socket_path = start_server(folder)
    try:
        ours, theirs = single_process(lib, socket_path, genome)
        # Each rate is the median of a few runs: a machine shared with other work is noisy.
        one = statistics.median(proofs_per_second(socket_path, genome, 1) for _ in range(FLEET_RUNS))
        fleet = statistics.median(proofs_per_second(socket_path, genome, PROCESSES) for _ in range(FLEET_RUNS))
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait()
        shutil.rmtree(folder, ignore_errors=True)
    print(f"cores: {os.cpu_count()}, redis-server on a UNIX socket, Python {sys.version.split()[0]}")
    print(f"verify_proof via RedisNonceStore      {ours / 1000:8.1f} us")
    print(f"raw verify + redis-py SET NX EX       {theirs / 1000:8.1f} us   ratio {ours / theirs:.2f}")
    print(f"1 process                            {one:9.0f} proofs/s")
    print(f"{PROCESSES} processes sharing one server     {fleet:9.0f} proofs/s")


if __name__ == "__main__":
    main()
