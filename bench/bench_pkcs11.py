"""Cost of signing with a key in a PKCS#11 token against the in-memory key store, in one process.

    .venv/bin/python bench/bench_pkcs11.py [MODULE]

It makes a SoftHSM2 token of its own in a temporary folder (its own SOFTHSM2_CONF) and removes it
at the end; MODULE defaults to Debian's /usr/lib/softhsm/libsofthsm2.so. SoftHSM2 signs in
software, in this process, so the ratio is the cost of the PKCS#11 road itself (session, mechanism,
the module's own Ed25519, verify-after-sign); a hardware token adds its device's latency on top.

verify_action (token) = the same proof road as the in-memory genome, signed by the token;
its reference is verify_action of a genome with the default in-memory key, measured alternately.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = 5
PER_ROUND = 1000
PIN = "bench-pin"


def per_call_ns(fn, count):
    start = time.perf_counter_ns()
    for _ in range(count):
        fn()
    return (time.perf_counter_ns() - start) / count


def compare(ours, reference):
    mine, theirs = [], []
    for _ in range(ROUNDS):
        theirs.append(per_call_ns(reference, PER_ROUND))
        mine.append(per_call_ns(ours, PER_ROUND))
    return statistics.median(mine), statistics.median(theirs)


def main():
    module = sys.argv[1] if len(sys.argv) > 1 else "/usr/lib/softhsm/libsofthsm2.so"
    folder = tempfile.mkdtemp(prefix="vorl-bench-softhsm-")
    try:
        os.mkdir(os.path.join(folder, "tokens"))
        conf = os.path.join(folder, "softhsm2.conf")
        with open(conf, "w") as out:
            out.write(f"directories.tokendir = {folder}/tokens\nobjectstore.backend = file\nlog.level = ERROR\n")
        os.environ["SOFTHSM2_CONF"] = conf  # before the module is first loaded
        subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", "bench", "--pin", PIN,
                        "--so-pin", PIN], check=True, capture_output=True)

        import vorl_daveda as hg

        store = hg.Pkcs11KeyStore.create(module, "bench", "bench-key", PIN)
        rules = ["Do no harm", "Respect privacy"]
        in_token = hg.SealedDaveda(rules, key_store=store)
        in_memory = hg.SealedDaveda(rules)
        in_token.seal()
        in_memory.seal()
        action = hg.Action.delete_file("user_data.txt")

        token_ns, memory_ns = compare(lambda: in_token.verify_action(action), lambda: in_memory.verify_action(action))
        data = bytes(range(144))
        sign_ns, _ = compare(lambda: store.sign(data), lambda: None)

        print(f"verify_action, software key store  {memory_ns / 1000:8.1f} us")
        print(f"verify_action, token key           {token_ns / 1000:8.1f} us   ratio {token_ns / memory_ns:.2f}")
        print(f"Pkcs11KeyStore.sign (144 bytes)    {sign_ns / 1000:8.1f} us")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
