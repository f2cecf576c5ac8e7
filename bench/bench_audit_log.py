"""Loading an audit log of 100 000 entries: AuditLogger (streamed, fully validated) against
json.load of the same file (parsed, not validated), in one run; and the peak memory of each load
in a fresh process, against the file's size.

    .venv/bin/python bench/bench_audit_log.py
"""

import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import vorl_daveda as hg

ENTRIES = 100_000
ROUNDS = 5


def make_log(path):
    rng = random.Random(1)
    prev = [0] * 32
    with open(path, "w") as out:
        out.write("[\n")
        for i in range(ENTRIES):
            current = [rng.randrange(256) for _ in range(32)]
            entry = {
                "index": i, "timestamp": 1_700_000_000 + i,
                "action": {"action_type": "Write", "target": f"/srv/data/file-{i}.txt", "payload": None,
                           "metadata": None},
                "proof": {"nonce": [rng.randrange(256) for _ in range(32)], "timestamp": 1_700_000_000 + i,
                          "ttl": 60, "action_hash": [rng.randrange(256) for _ in range(32)],
                          "action_type": "Write", "capsule_hash": "70aab6c3292ba4e3008cf0b8161d8505682e9a26b3bbb09be789c9f3b6788469",
                          "status": "OK", "signature": [rng.randrange(256) for _ in range(64)]},
                "decision": "Approved", "prev_hash": prev, "current_hash": current,
                "signature": [rng.randrange(256) for _ in range(64)],
            }
            prev = current
            out.write(("," if i else "") + json.dumps(entry, separators=(",", ":")) + "\n")
        out.write("]\n")


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def json_load(path):
    with open(path, "rb") as f:
        return json.load(f)


# Peak resident memory of a fresh process that loads the log, less that of one that does not.
PEAK = """
import json, sys
import vorl_daveda as hg
if sys.argv[1] == "logger":
    kept = hg.AuditLogger(sys.argv[2])
elif sys.argv[1] == "json":
    with open(sys.argv[2], "rb") as f:
        kept = json.load(f)
# VmHWM, not ru_maxrss: a child's ru_maxrss starts from its parent's peak at fork.
print(next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:")))
"""


def peak_kib(kind, path):
    def run(what):
        out = subprocess.run([sys.executable, "-c", PEAK, what, path], check=True, capture_output=True, text=True)
        return int(out.stdout)
    return run(kind) - run("nothing")


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "audit.json")
        make_log(path)
        size = os.path.getsize(path)
        assert hg.AuditLogger(path).entry_count() == ENTRIES
        ours, theirs = [], []
        for _ in range(ROUNDS):
            ours.append(timed(lambda: hg.AuditLogger(path)))
            theirs.append(timed(lambda: json_load(path)))
        ratios = sorted(t / o for o, t in zip(ours, theirs))
        print(f"log: {ENTRIES} entries, {size / 2**20:.1f} MiB")
        print(f"AuditLogger(path)  median {statistics.median(ours) * 1e3:7.1f} ms")
        print(f"json.load(file)    median {statistics.median(theirs) * 1e3:7.1f} ms")
        print(f"speed-up over json.load: median {statistics.median(ratios):.2f}x "
              f"(min {ratios[0]:.2f}x, max {ratios[-1]:.2f}x over {ROUNDS} rounds)")
        logger_peak, json_peak = peak_kib("logger", path), peak_kib("json", path)
        print(f"peak memory added by the load: AuditLogger {logger_peak / 1024:.1f} MiB "
              f"({logger_peak * 1024 / size:.2f}x the file), json.load {json_peak / 1024:.1f} MiB "
              f"({json_peak * 1024 / size:.2f}x the file)")


if __name__ == "__main__":
    main()
