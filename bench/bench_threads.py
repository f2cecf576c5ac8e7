"""verify_proof in two threads against one thread, with an auditor per thread and with one shared
auditor, beside raw libsodium verification (through ctypes) in two threads as the reference, all in one
process. The speed-up is the work done per second by two threads over that of one.

    .venv/bin/python bench/bench_threads.py
"""

import ctypes
import statistics
import threading
import time

import vorl_daveda as hg

from reference import libsodium

PER_THREAD = 1500
ROUNDS = 5


def run_threads(work, count):
    """Seconds for count threads each doing work(k) once, started together."""
    barrier = threading.Barrier(count + 1)
    threads = [threading.Thread(target=lambda k=k: (barrier.wait(), work(k))) for k in range(count)]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - start


def speed_up(make_work):
    """Median over rounds of (2 threads' rate) / (1 thread's rate); make_work(threads) gives a
    work(k) for a fresh round."""
    ratios = []
    for _ in range(ROUNDS):
        one = run_threads(make_work(1), 1)
        two = run_threads(make_work(2), 2)
        ratios.append((2 * PER_THREAD / two) / (PER_THREAD / one))
    return statistics.median(ratios), min(ratios), max(ratios)


def measure():
    """[(name, (median, min, max) speed-up of two threads over one)] for each way of verifying."""
    genome = hg.SealedDaveda(["Do no harm"])
    genome.seal()
    action = hg.Action.read_file("/srv/data")
    key = genome.public_key()

    def fresh_proofs(threads):
        return [[genome.verify_action(action) for _ in range(PER_THREAD)] for _ in range(threads)]

    def separate(threads):
        proofs = fresh_proofs(threads)
        auditors = [hg.ProofAuditor.trusting(key) for _ in range(threads)]
        return lambda k: [auditors[k].verify_proof(p) for p in proofs[k]]

    def shared(threads):
        proofs = fresh_proofs(threads)
        auditor = hg.ProofAuditor.trusting(key)
        return lambda k: [auditor.verify_proof(p) for p in proofs[k]]

    lib = libsodium()
    pk, sk = ctypes.create_string_buffer(32), ctypes.create_string_buffer(64)
    lib.crypto_sign_keypair(pk, sk)
    data = bytes(range(144))
    sig = ctypes.create_string_buffer(64)
    lib.crypto_sign_detached(sig, None, data, ctypes.c_ulonglong(len(data)), sk)

    def raw(threads):
        # ctypes releases the interpreter lock around each foreign call, as a C extension would.
        return lambda k: [lib.crypto_sign_verify_detached(sig, data, ctypes.c_ulonglong(144), pk)
                          for _ in range(PER_THREAD)]

    return [(name, speed_up(make)) for name, make in (("verify_proof, an auditor per thread", separate),
                                                      ("verify_proof, one shared auditor", shared),
                                                      ("raw libsodium verify (ctypes)", raw))]


def main():
    for name, (median, low, high) in measure():
        print(f"{name:40s} 2 threads / 1 thread: {median:.2f}x ({low:.2f}-{high:.2f})")


if __name__ == "__main__":
    main()
