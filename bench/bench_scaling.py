"""How the audit log and the proof checks scale (processes, threads, log size), each row against a
reference measured in the same run, with ratios:

  multi     4 processes appending to one log of --small and --large entries, appends/s, against
            SQLite (WAL, synchronous=FULL, one INSERT of an entry-sized row per transaction) in 4
            processes
  catch-up  one logger's append right after a logger in another process appended, at --large
            entries (a logger that cannot catch up is refused and opens the log again)
  single    one process appending, µs per append at --small and --large entries, against SQLite
            (as above, one process) and os.write + os.fsync of an entry-sized record
  verify    AuditLogger.verify of --verify-entries entries, entries/s, against the raw checks
            (hashlib SHA-256 of each entry's layout, libsodium Ed25519 through ctypes) in 1 and 2
            processes
  threads   verify_proof in 2 threads over 1 thread, separate auditors and one shared, against
            libsodium verification through ctypes in 2 threads
  pause     the longest pause of another Python thread while AuditLogger.verify runs over --large
            entries, against the same while the raw checks run
  open      opening a log of --open-entries entries: time and peak memory of a fresh process, against
            json.load of --large entries (times per MiB and memory as multiples of the file size)

    .venv/bin/python bench/bench_scaling.py [--rows multi,verify] [--workdir DIR] [...]

Logs are built by log_builder (valid signed chains, written fast); --workdir keeps them between runs.
Where the logger has append_many, the append rows also show it.
"""

import argparse
import ctypes
import hashlib
import multiprocessing
import os
import queue
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import vorl_daveda as hg

import bench_threads
from bench_audit_log import json_load, peak_kib
from bench_evidence_log import raw_checks
from log_builder import build_log, prefix_log, read_layouts
from reference import libsodium

SODIUM = libsodium()

ROWS = ["multi", "catch-up", "single", "verify", "threads", "pause", "open"]
# What the current logger says when another logger appended since it loaded the log.
CHANGED = "changed since this logger loaded or wrote it"
HAS_APPEND_MANY = hasattr(hg.AuditLogger, "append_many")
PROCESSES = 4


def spread(values, scale=1.0, unit=""):
    values = sorted(v * scale for v in values)
    if len(values) == 1:
        return f"{values[0]:,.1f}{unit}"
    return f"{statistics.median(values):,.1f}{unit} ({values[0]:,.1f}-{values[-1]:,.1f})"


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


class Logs:
    """The built logs: one of the largest size needed, and its prefixes, kept in folder."""

    def __init__(self, folder, largest):
        self.folder = folder
        self.largest = largest
        self.base = os.path.join(folder, f"log-{largest}.json")
        key_file = self.base + ".key"
        if os.path.exists(key_file) and os.path.exists(self.base + ".layouts"):
            with open(key_file) as f:
                self.key = bytes.fromhex(f.read().strip())
            print(f"(reusing the {largest:,}-entry log in {folder})")
        else:
            started = time.perf_counter()
            self.key = build_log(self.base, largest)
            with open(key_file, "w") as f:
                f.write(self.key.hex())
            print(f"(built a valid {largest:,}-entry log, {os.path.getsize(self.base) / 2**20:,.0f} MiB, "
                  f"in {time.perf_counter() - started:.0f} s)")

    def path(self, entries):
        """The pristine log of entries entries; never append to it."""
        if entries == self.largest:
            return self.base
        path = os.path.join(self.folder, f"log-{entries}-of-{self.largest}.json")
        if not os.path.exists(path + ".layouts"):
            prefix_log(self.base, path, entries)
        return path

    def copy(self, entries, name):
        """A copy of the log of entries entries, to append to."""
        path = os.path.join(self.folder, name)
        shutil.copyfile(self.path(entries), path)
        return path


def proofs_for(tag, count):
    genome = hg.SealedDaveda(["Do no harm"])
    genome.seal()
    actions = [hg.Action.write_file(f"/bench/{tag}/{i}", b"x") for i in range(count)]
    return [(a, genome.verify_action(a)) for a in actions]


def entry_size(path):
    with open(path, "rb") as f:
        f.readline()
        return len(f.readline()) - 1


# ---- Appends: the log and its references

def append_or_reopen(logger, path, action, proof):
    """Appends; a logger that another process overtook is opened again until its append goes
    through. Returns the logger to use next and how many times it was opened again."""
    reopened = 0
    while True:
        try:
            logger.append(action, proof)
            return logger, reopened
        except Exception as error:  # the logger's refusal is a plain Exception
            if CHANGED not in str(error):
                raise
        logger = hg.AuditLogger(path)
        reopened += 1


def log_appender(path, seconds, start, results, k):
    items = proofs_for(f"p{k}", 5000)
    logger = hg.AuditLogger(path)
    start.wait()
    began = time.perf_counter()
    done = reopened = 0
    while done < len(items) and time.perf_counter() - began < seconds:
        try:
            logger.append(*items[done])
            done += 1
        except Exception as error:  # the logger's refusal is a plain Exception
            if CHANGED not in str(error):
                raise
            # Overtaken by another process: open the log again and retry, while time is left.
            logger = hg.AuditLogger(path)
            reopened += 1
    results.put((began, time.perf_counter(), done, reopened))


def sqlite_database(path, entries, row):
    if os.path.exists(path):
        return
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE entries (id INTEGER PRIMARY KEY, body BLOB NOT NULL)")
    db.execute("BEGIN")
    db.executemany("INSERT INTO entries (body) VALUES (?)", ((row,) for _ in range(entries)))
    db.execute("COMMIT")
    db.close()


def sqlite_connection(path):
    db = sqlite3.connect(path, isolation_level=None, timeout=600)
    db.execute("PRAGMA synchronous=FULL")
    return db


def sqlite_inserter(path, row, seconds, start, results, k):
    db = sqlite_connection(path)
    start.wait()
    began = time.perf_counter()
    done = 0
    while time.perf_counter() - began < seconds:
        db.execute("INSERT INTO entries (body) VALUES (?)", (row,))  # one transaction each
        done += 1
    results.put((began, time.perf_counter(), done, 0))


def in_processes(target, arguments):
    """Runs target(*arguments, start, results, k) in PROCESSES processes started together; returns
    (appends per second over the whole run, reopenings)."""
    context = multiprocessing.get_context("fork")
    start, results = context.Barrier(PROCESSES), context.Queue()
    workers = [context.Process(target=target, args=(*arguments, start, results, k)) for k in range(PROCESSES)]
    for w in workers:
        w.start()
    reports = []
    while len(reports) < len(workers):
        try:
            reports.append(results.get(timeout=1))
        except queue.Empty:
            if any(w.exitcode not in (None, 0) for w in workers):
                for w in workers:
                    w.kill()
                raise SystemExit("a worker failed")
    for w in workers:
        w.join()
        if w.exitcode != 0:
            raise SystemExit(f"a worker failed (exit status {w.exitcode})")
    began = min(r[0] for r in reports)
    ended = max(r[1] for r in reports)
    return sum(r[2] for r in reports) / (ended - began), sum(r[3] for r in reports)


def row_multi(logs, args):
    print(f"\n[multi] {PROCESSES} processes appending to one log for {args.seconds:g} s, "
          f"median (range) of {args.rounds} rounds")
    for entries in (args.small, args.large):
        row = os.urandom(entry_size(logs.path(entries)))
        database = os.path.join(logs.folder, f"sqlite-{entries}.db")
        sqlite_database(database, entries, row)
        ours, reference, reopened = [], [], []
        for r in range(args.rounds):
            path = logs.copy(entries, "multi.json")
            rate, again = in_processes(log_appender, (path, args.seconds))
            ours.append(rate)
            reopened.append(again)
            hg.AuditLogger(path).verify()
            reference.append(in_processes(sqlite_inserter, (database, row, args.seconds))[0])
        ratio = statistics.median(ours) / statistics.median(reference)
        print(f"  log of {entries:>9,}: AuditLogger {spread(ours)} appends/s "
              f"(opened again {statistics.median(reopened):,.0f} times a round after another process appended); "
              f"SQLite {spread(reference)} appends/s; AuditLogger's rate is {ratio:.3g}x SQLite's")


HELPER = r"""
import sys
import vorl_daveda as hg
path = sys.argv[1]
genome = hg.SealedDaveda(["Do no harm"])
genome.seal()
logger = hg.AuditLogger(path)
for n, line in enumerate(sys.stdin):
    action = hg.Action.write_file(f"/bench/helper/{n}", b"x")
    proof = genome.verify_action(action)
    while True:
        try:
            logger.append(action, proof)
            break
        except Exception as error:
            if "changed since this logger loaded or wrote it" not in str(error):
                raise
        logger = hg.AuditLogger(path)
    print("appended", flush=True)
"""


def row_catch_up(logs, args):
    rounds = max(args.rounds, 5)
    print(f"\n[catch-up] an append right after another process appended, log of {args.large:,} entries, "
          f"median (range) of {rounds}")
    path = logs.copy(args.large, "catch-up.json")
    items = proofs_for("catch-up", 2 * rounds)
    logger = hg.AuditLogger(path)
    plain = []
    for action, proof in items[rounds:]:
        plain.append(timed(lambda: logger.append(action, proof)))
    helper = subprocess.Popen([sys.executable, "-c", HELPER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    after, reopened = [], 0
    try:
        for action, proof in items[:rounds]:
            helper.stdin.write("append\n")
            helper.stdin.flush()
            if helper.stdout.readline().strip() != "appended":
                raise SystemExit("the helper process failed")
            started = time.perf_counter()
            logger, again = append_or_reopen(logger, path, action, proof)
            after.append(time.perf_counter() - started)
            reopened += again > 0
    finally:
        helper.stdin.close()
        helper.wait(timeout=600)
    hg.AuditLogger(path).verify()
    print(f"  after another process's append: {spread(after, 1e3, ' ms')} per append "
          f"({reopened} of {rounds} refused, the log opened again)")
    print(f"  with no other writer:           {spread(plain, 1e3, ' ms')} per append; an append after "
          f"another process's costs {statistics.median(after) / statistics.median(plain):.1f}x this")


def per_call(fn, items):
    times = []
    for item in items:
        started = time.perf_counter()
        fn(item)
        times.append(time.perf_counter() - started)
    return times


def signing_and_one_sync(path, count, size):
    """Seconds for what append_many of count entries of size bytes cannot avoid: for each entry a
    SHA-256 over its bytes, an Ed25519 signature of that hash and the check of the signature (the
    key store's verify-after-sign), through libsodium; then one write of all of them and one sync."""
    lib = SODIUM
    public, secret = ctypes.create_string_buffer(32), ctypes.create_string_buffer(64)
    lib.crypto_sign_keypair(public, secret)
    signature = ctypes.create_string_buffer(64)
    bodies = [os.urandom(size) for _ in range(count)]
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        started = time.perf_counter()
        for body in bodies:
            digest = hashlib.sha256(body).digest()
            lib.crypto_sign_detached(signature, None, digest, ctypes.c_ulonglong(32), secret)
            if lib.crypto_sign_verify_detached(signature, digest, ctypes.c_ulonglong(32), public) != 0:
                raise SystemExit("libsodium refused its own signature")
        os.write(fd, b"".join(bodies))
        os.fdatasync(fd)
        return time.perf_counter() - started
    finally:
        os.close(fd)


def row_single(logs, args):
    count = args.appends
    print(f"\n[single] one process, {count} appends each synced before it returns, µs per append, "
          f"median (range)")
    for entries in (args.small, args.large):
        path = logs.copy(entries, "single.json")
        size = entry_size(path)
        row = os.urandom(size)
        items = proofs_for("single", count)
        logger = hg.AuditLogger(path)
        ours = per_call(lambda item: logger.append(*item), items)
        database = os.path.join(logs.folder, f"sqlite-{entries}.db")
        sqlite_database(database, entries, row)
        db = sqlite_connection(database)
        sqlite = per_call(lambda _: db.execute("INSERT INTO entries (body) VALUES (?)", (row,)), range(count))
        db.close()
        raw_path = os.path.join(logs.folder, "raw-appends.bin")
        fd = os.open(raw_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_TRUNC, 0o644)
        try:
            raw = per_call(lambda _: (os.write(fd, row), os.fsync(fd)), range(count))
        finally:
            os.close(fd)
        median = statistics.median(ours)
        print(f"  log of {entries:>9,} ({size} B entries): AuditLogger.append {spread(ours, 1e6, ' µs')}")
        print(f"      SQLite WAL FULL INSERT {spread(sqlite, 1e6, ' µs')} ({median / statistics.median(sqlite):.2f}x its time); "
              f"os.write + os.fsync {spread(raw, 1e6, ' µs')} ({median / statistics.median(raw):.2f}x its time)")
        if HAS_APPEND_MANY:
            many, reference = [], []
            for round_ in range(5):
                batch = proofs_for(f"many{round_}", count)
                many.append(timed(lambda: logger.append_many(batch)))
                reference.append(signing_and_one_sync(os.path.join(logs.folder, "raw-many.bin"), count, size))
            ratio = statistics.median(m / r for m, r in zip(many, reference))
            print(f"      append_many of {count}: {spread(many, 1e3, ' ms')}; the signing and hashing it must "
                  f"do plus one sync: {spread(reference, 1e3, ' ms')}; {ratio:.2f}x its time "
                  f"({median * count / statistics.median(many):.1f}x faster than {count} appends)")
        logger.verify()
    if not HAS_APPEND_MANY:
        print("  (AuditLogger.append_many is not in this build)")


def raw_in_processes(layouts, key, count):
    """Seconds for the raw checks of layouts split over count forked processes."""
    context = multiprocessing.get_context("fork")
    share = (len(layouts) + count - 1) // count
    workers = [context.Process(target=raw_checks(layouts[k * share:(k + 1) * share], key)) for k in range(count)]
    started = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
        if w.exitcode != 0:
            raise SystemExit("a raw check failed")
    return time.perf_counter() - started


def row_verify(logs, args):
    entries = args.verify_entries
    rounds = args.verify_rounds
    print(f"\n[verify] AuditLogger.verify of {entries:,} entries, entries/s, median (range) of {rounds}")
    path = logs.path(entries)
    logger = hg.AuditLogger(path)
    ours = [timed(lambda: logger.verify(logs.key)) for _ in range(rounds)]
    del logger
    layouts = read_layouts(path)
    one = [timed(raw_checks(layouts, logs.key)) for _ in range(rounds)]
    two = [raw_in_processes(layouts, logs.key, 2) for _ in range(rounds)]
    del layouts
    rate = [entries / t for t in ours]
    print(f"  AuditLogger.verify(key)           {spread(rate)} entries/s (one thread per core)")
    print(f"  hashlib + libsodium, 1 process    {spread([entries / t for t in one])} entries/s; "
          f"verify is {statistics.median(one) / statistics.median(ours):.2f}x as fast")
    print(f"  hashlib + libsodium, 2 processes  {spread([entries / t for t in two])} entries/s; "
          f"verify is {statistics.median(two) / statistics.median(ours):.2f}x as fast")


def row_threads(logs, args):
    print(f"\n[threads] verify_proof in 2 threads: work per second over 1 thread, median (range) of "
          f"{bench_threads.ROUNDS} rounds")
    rows = bench_threads.measure()
    reference = rows[-1][1][0]
    for name, (median, low, high) in rows:
        print(f"  {name:40s} {median:.2f}x ({low:.2f}-{high:.2f}); {median / reference:.2f}x the reference's speed-up")


def longest_pause(work):
    """The longest gap, in seconds, between two iterations of a loop in another Python thread while
    work() runs, and how many gaps were over 1 ms."""
    started, stop, found = threading.Event(), threading.Event(), {}

    def loop():
        longest, over, last = 0.0, 0, time.perf_counter()
        started.set()
        while not stop.is_set():
            now = time.perf_counter()
            gap = now - last
            if gap > longest:
                longest = gap
            if gap > 1e-3:
                over += 1
            last = now
        found["pause"] = (longest, over)

    other = threading.Thread(target=loop)
    other.start()
    started.wait()
    work()
    stop.set()
    other.join()
    return found["pause"]


def row_pause(logs, args):
    entries = args.large
    rounds = args.rounds
    print(f"\n[pause] longest pause of another Python thread, log of {entries:,} entries, "
          f"median (range) of {rounds}")
    path = logs.path(entries)
    logger = hg.AuditLogger(path)
    layouts = read_layouts(path)
    ours = [longest_pause(lambda: logger.verify(logs.key)) for _ in range(rounds)]
    raw = [longest_pause(raw_checks(layouts, logs.key)) for _ in range(rounds)]
    print(f"  during AuditLogger.verify   {spread([p for p, _ in ours], 1e3, ' ms')} "
          f"(pauses over 1 ms: {spread([n for _, n in ours])})")
    print(f"  during the raw check loop   {spread([p for p, _ in raw], 1e3, ' ms')} "
          f"(pauses over 1 ms: {spread([n for _, n in raw])}); "
          f"verify's longest pause is {statistics.median(p for p, _ in ours) / statistics.median(p for p, _ in raw):.2f}x the raw loop's")


def row_open(logs, args):
    entries = args.open_entries
    rounds = args.rounds
    print(f"\n[open] opening a log, median (range) of {rounds}; peak memory of a fresh process (VmHWM) "
          f"over one that only imports the module")
    path = logs.path(entries)
    size = os.path.getsize(path)
    ours = [timed(lambda: hg.AuditLogger(path)) for _ in range(rounds)]
    ours_peak = peak_kib("logger", path) * 1024
    json_path = logs.path(args.large)
    json_size = os.path.getsize(json_path)
    theirs = [timed(lambda: json_load(json_path)) for _ in range(rounds)]
    json_peak = peak_kib("json", json_path) * 1024
    ours_rate = size / 2**20 / statistics.median(ours)
    json_rate = json_size / 2**20 / statistics.median(theirs)
    print(f"  AuditLogger(path), {entries:,} entries ({size / 2**20:,.0f} MiB): {spread(ours, 1e3, ' ms')}, "
          f"{ours_rate:,.0f} MiB/s; peak {ours_peak / 2**20:,.0f} MiB = {ours_peak / size:.2f}x the file")
    print(f"  json.load, {args.large:,} entries ({json_size / 2**20:,.0f} MiB): {spread(theirs, 1e3, ' ms')}, "
          f"{json_rate:,.0f} MiB/s; peak {json_peak / 2**20:,.0f} MiB = {json_peak / json_size:.2f}x the file")
    print(f"  per MiB, AuditLogger takes {json_rate / ours_rate:.2f}x json.load's time and "
          f"{(ours_peak / size) / (json_peak / json_size):.2f}x its memory")
    print("  (the strict parse alone is not exposed to Python: no row for it)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", default=",".join(ROWS), help="comma-separated, from: " + ", ".join(ROWS))
    parser.add_argument("--small", type=int, default=1_000)
    parser.add_argument("--large", type=int, default=100_000)
    parser.add_argument("--verify-entries", type=int, default=1_000_000)
    parser.add_argument("--verify-rounds", type=int, default=1)
    parser.add_argument("--open-entries", type=int, default=1_000_000)
    parser.add_argument("--seconds", type=float, default=3.0, help="length of each multi-process round")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--appends", type=int, default=100)
    parser.add_argument("--workdir", help="keep the built logs here and reuse them in later runs")
    args = parser.parse_args()
    rows = args.rows.split(",")
    unknown = set(rows) - set(ROWS)
    if unknown:
        parser.error("unknown rows: " + ", ".join(sorted(unknown)))
    print(f"{os.cpu_count()} cores; append_many {'present' if HAS_APPEND_MANY else 'absent'}")
    sizes = [args.small, args.large]
    if "verify" in rows:
        sizes.append(args.verify_entries)
    if "open" in rows:
        sizes.append(args.open_entries)
    folder = args.workdir or tempfile.mkdtemp(prefix="vorl-bench-")
    os.makedirs(folder, exist_ok=True)
    try:
        logs = Logs(folder, max(sizes))
        for name in ROWS:
            if name in rows:
                globals()["row_" + name.replace("-", "_")](logs, args)
    finally:
        if not args.workdir:
            shutil.rmtree(folder)


if __name__ == "__main__":
    main()
