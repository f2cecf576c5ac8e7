"""The signed audit log against the least it must do, in one run:

- appends per second, each on disk before it returns, against os.write + os.fsync of the same
  bytes (one write and one sync per entry: what an append-only file without crash safety costs);
- verify() over a log of 100 000 entries against the raw work it cannot skip: SHA-256 of each
  entry's chain layout (hashlib, over bytes prepared beforehand) and one Ed25519 verification per
  entry (libsodium's crypto_sign_verify_detached through ctypes, the same library the module uses).

    .venv/bin/python bench/bench_evidence_log.py
"""

import ctypes
import hashlib
import os
import statistics
import sys
import tempfile
import time

import vorl_daveda as hg

from log_builder import build_log, read_layouts
from reference import libsodium

APPENDS = 200
ROUNDS = 3
ENTRIES = 100_000


def make_log(path):
    """A valid 100 000-entry log signed with a key made here; returns its public key and layouts."""
    return build_log(path, ENTRIES), read_layouts(path)


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


# ---- Appends

def appends_per_second(folder):
    genome = hg.SealedDaveda(["Do no harm"])
    genome.seal()
    actions = [hg.Action.write_file(f"/srv/data/file-{i}.txt", b"x") for i in range(APPENDS)]
    proofs = [genome.verify_action(a) for a in actions]
    ours, raw = [], []
    for round in range(ROUNDS):
        path = os.path.join(folder, f"appends-{round}.json")
        logger = hg.AuditLogger(path)
        ours.append(timed(lambda: [logger.append(a, p) for a, p in zip(actions, proofs)]))
        # The same entry bytes, written by the plainest durable append there is.
        lines = open(path, "rb").read().split(b"\n")[1:-2]
        chunks = [line.rstrip(b",") + b"\n" for line in lines]
        raw_path = os.path.join(folder, f"raw-{round}.json")

        def write_raw():
            fd = os.open(raw_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
            try:
                for chunk in chunks:
                    os.write(fd, chunk)
                    os.fsync(fd)
            finally:
                os.close(fd)
        raw.append(timed(write_raw))
    return statistics.median(ours), statistics.median(raw), sum(map(len, chunks)) / len(chunks)


# ---- Verification

def raw_checks(layouts, public_key):
    sodium = libsodium()
    verify = sodium.crypto_sign_verify_detached
    verify.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulonglong, ctypes.c_char_p]
    sha256 = hashlib.sha256

    def run():
        for layout, digest, signature in layouts:
            if sha256(layout).digest() != digest or verify(signature, digest, 32, public_key) != 0:
                raise SystemExit("the raw check refused an entry")
    return run


def main():
    with tempfile.TemporaryDirectory() as folder:
        ours, raw, entry_size = appends_per_second(folder)
        print(f"appends, each synced before it returns ({APPENDS} entries of {entry_size:.0f} bytes, "
              f"median of {ROUNDS} rounds):")
        print(f"  AuditLogger.append        {APPENDS / ours:8.0f} appends/s")
        print(f"  os.write + os.fsync       {APPENDS / raw:8.0f} appends/s")
        append_ratio = ours / raw

        path = os.path.join(folder, "large.json")
        started = time.perf_counter()
        public_key, layouts = make_log(path)
        print(f"\nlog of {ENTRIES} entries, {os.path.getsize(path) / 2**20:.1f} MiB "
              f"(built in {time.perf_counter() - started:.1f} s)")
        logger = hg.AuditLogger(path)
        assert logger.entry_count() == ENTRIES
        check = raw_checks(layouts, public_key)
        ours_verify, one_thread, raw_verify = [], [], []
        for _ in range(ROUNDS):
            ours_verify.append(timed(lambda: logger.verify(public_key)))
            one_thread.append(timed(lambda: logger.verify(public_key, workers=1)))
            raw_verify.append(timed(check))
        ours_v, one_v, raw_v = (statistics.median(t) for t in (ours_verify, one_thread, raw_verify))
        print(f"  AuditLogger.verify(key)   {ours_v:8.2f} s  ({ENTRIES / ours_v:,.0f} entries/s, one thread per core)")
        print(f"  ... workers=1             {one_v:8.2f} s  ({ENTRIES / one_v:,.0f} entries/s)")
        print(f"  hashlib + libsodium       {raw_v:8.2f} s  ({ENTRIES / raw_v:,.0f} entries/s, one thread)")
        verify_ratio = ours_v / raw_v
        one_ratio = one_v / raw_v

    print(f"\nappend costs {append_ratio:.2f}x a plain write + fsync of the same bytes "
          f"(it syncs its rollback journal, then the log: two syncs where the plain write has one);")
    print(f"verify() costs {verify_ratio:.2f}x the raw SHA-256 and Ed25519 checks over the same entries on one "
          f"thread (a speed-up of {1 / verify_ratio:.2f}x), {one_ratio:.2f}x with workers=1.")


if __name__ == "__main__":
    sys.exit(main())
