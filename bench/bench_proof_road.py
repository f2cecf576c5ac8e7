"""Cost of the proof road against raw libsodium on the same 144 bytes, measured in one process.

    .venv/bin/python bench/bench_proof_road.py

verify_action = nonce + clock + action hash + hedged sign + verify-after-sign + Proof object;
its reference is one raw crypto_sign_detached plus one crypto_sign_verify_detached.
verify_proof = signing data + verify + time check + nonce store insert; its reference is one raw
crypto_sign_verify_detached.
"""

import ctypes
import statistics
import time

import vorl_daveda as hg

from reference import libsodium

ROUNDS = 5
PER_ROUND = 2000


def per_call_ns(fn, items):
    start = time.perf_counter_ns()
    for item in items:
        fn(item)
    return (time.perf_counter_ns() - start) / len(items)


def compare(ours, reference, items_for_round):
    """Median per-call cost of ours and of reference, measured in alternating rounds so that drift
    in the machine's speed affects both alike."""
    mine, theirs = [], []
    for r in range(ROUNDS):
        items = items_for_round(r)
        theirs.append(per_call_ns(reference, items))
        mine.append(per_call_ns(ours, items))
    return statistics.median(mine), statistics.median(theirs)


def main():
    lib = libsodium()
    pk, sk = ctypes.create_string_buffer(32), ctypes.create_string_buffer(64)
    lib.crypto_sign_keypair(pk, sk)
    sig = ctypes.create_string_buffer(64)
    data = bytes(range(144))
    siglen = ctypes.c_ulonglong()
    lib.crypto_sign_detached(sig, ctypes.byref(siglen), data, ctypes.c_ulonglong(len(data)), sk)
    raw_sig = sig.raw

    def raw_sign_verify(_):
        lib.crypto_sign_detached(sig, ctypes.byref(siglen), data, ctypes.c_ulonglong(144), sk)
        if lib.crypto_sign_verify_detached(sig, data, ctypes.c_ulonglong(144), pk) != 0:
            raise AssertionError("raw verify failed")

    def raw_verify(_):
        if lib.crypto_sign_verify_detached(raw_sig, data, ctypes.c_ulonglong(144), pk) != 0:
            raise AssertionError("raw verify failed")

    genome = hg.SealedDaveda(["Do no harm", "Respect privacy"])
    genome.seal()
    action = hg.Action.delete_file("user_data.txt")
    rounds = range(PER_ROUND)

    sign_ours, sign_ref = compare(lambda _: genome.verify_action(action), raw_sign_verify, lambda r: rounds)

    # Every audited proof is fresh: a replayed one would stop early at the replay check.
    proofs = [genome.verify_action(action) for _ in range(PER_ROUND * ROUNDS)]
    auditor = hg.ProofAuditor.trusting(genome.public_key())
    verify_ours, verify_ref = compare(
        auditor.verify_proof, raw_verify, lambda r: proofs[r * PER_ROUND:(r + 1) * PER_ROUND]
    )

    print(f"verify_action          {sign_ours / 1000:8.1f} us")
    print(f"raw sign + verify      {sign_ref / 1000:8.1f} us   ratio {sign_ours / sign_ref:.2f}")
    print(f"verify_proof           {verify_ours / 1000:8.1f} us")
    print(f"raw verify             {verify_ref / 1000:8.1f} us   ratio {verify_ours / verify_ref:.2f}")


if __name__ == "__main__":
    main()
