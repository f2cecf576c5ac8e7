"""The evidence log against hostile files, interrupted appends, faulty storage and waits on other
processes: nothing acknowledged is lost, nothing is falsely accepted, nothing hangs, and no other
thread of the host is frozen while a call waits."""

import fcntl
import hashlib
import os
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vorl_daveda as hg
from support.processes import run_with_memory

IO = "IO error in audit log: "
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")


def append(logger, n):
    genome = hg.SealedDaveda(["Do no harm"])
    genome.seal()
    action = hg.Action.read_file(f"/srv/{n}")
    return logger.append(action, genome.verify_action(action))


def written_log(path, entries):
    logger = hg.AuditLogger(str(path))
    for n in range(entries):
        append(logger, n)
    return logger


# ---- Hostile files cost bounded memory and never block ------------------------------------------

def load_in_child(path, tmp_path):
    script = textwrap.dedent("""
        import sys, vorl_daveda as hg
        try:
            hg.AuditLogger(sys.argv[1])
            print("loaded")
        except Exception as error:
            print(error)
    """)
    return run_with_memory([sys.executable, "-c", script, str(path)], tmp_path=tmp_path, limit=1 << 30)


def test_hostile_files_are_refused_with_bounded_memory(tmp_path):
    baseline = load_in_child(tmp_path / "absent.json", tmp_path)
    assert baseline[:2] == (0, "loaded\n")

    log = tmp_path / "log.json"
    written_log(log, 1)
    journal = tmp_path / "log.json.journal"
    huge_string = tmp_path / "string.json"
    with open(huge_string, "w") as out:
        out.write('[{"note":"')
        for _ in range(100):
            out.write("x" * (1 << 20))
        out.write('"}]')
    cases = [
        ("FIFO in the journal's place", lambda: os.mkfifo(journal), log, f'the rollback journal "{journal}" is a FIFO'),
        ("sparse 3 GB journal", lambda: (journal.write_bytes(b"VORLJNL3"), os.truncate(journal, 3 << 30)), log,
         "is larger than any rollback journal"),
        ("100 MB string", lambda: None, huge_string, "a string longer than 16777216 bytes"),
    ]
    for name, make, path, message in cases:
        make()
        status, output, peak = load_in_child(path, tmp_path)
        assert status == 0 and message in output, name
        # The sanitizer's own memory use swamps the figure; the ordinary run checks it.
        assert UNDER_SANITIZER or peak < baseline[2] + (48 << 20), (name, peak, baseline[2])
        if journal.exists() or journal.is_fifo():
            journal.unlink()


# ---- Loading never writes; an interrupted append is reported, not repaired -----------------------

def armed_journal(log, old_text, new_text):
    """A rollback journal as an append from old_text to new_text writes it beside log."""
    cut = old_text.rindex(b"}") + 1
    anchor = old_text[max(0, cut - 64):cut]
    st = os.stat(log)
    body = (b"VORLJNL3" + struct.pack("<6Q", len(old_text), cut, len(new_text), len(anchor), st.st_dev, st.st_ino)
            + anchor + old_text[cut:] + new_text[cut:])
    return body + hashlib.sha256(body).digest()


@pytest.fixture
def interrupted_append(tmp_path):
    """A log of two entries whose append of a third was interrupted: (log, journal, old, new)."""
    full = tmp_path / "full.json"
    written_log(full, 3)
    new = full.read_bytes()
    old = new[:new.rindex(b",\n")] + b"\n]\n"
    log = tmp_path / "log.json"
    log.write_bytes(old)
    journal = tmp_path / "log.json.journal"
    journal.write_bytes(armed_journal(log, old, new))
    return log, journal, old, new


def cli(*args):
    return subprocess.run([sys.executable, "-m", "vorl_daveda", *map(str, args)], capture_output=True, text=True,
                          timeout=120)


def test_log_verify_writes_nothing_and_reports_an_unfinished_append(interrupted_append):
    log, journal, old, new = interrupted_append
    cut = old.rindex(b"}") + 1
    torn = new[:cut + 40] + old[cut + 40:] if len(old) > cut + 40 else new[:cut + 40]
    for content, code, says in ((old, 0, "OK: 2 entries"), (new, 0, "OK: 3 entries"),
                                (torn, 1, "an append to this log was interrupted and is not rolled back yet")):
        log.write_bytes(content)
        before = (os.stat(log).st_mtime_ns, os.stat(journal).st_mtime_ns, journal.read_bytes())
        result = cli("log", "verify", log)
        assert result.returncode == code and says in result.stdout, result.stdout + result.stderr
        assert log.read_bytes() == content
        assert (os.stat(log).st_mtime_ns, os.stat(journal).st_mtime_ns, journal.read_bytes()) == before

    # A logger reads the torn log as it was before the append, and its first append rolls it back.
    logger = hg.AuditLogger(str(log))
    assert logger.entry_count() == 2
    with pytest.raises(Exception, match="not rolled back yet"):
        logger.verify()
    append(logger, 9)
    assert log.read_bytes().startswith(old[:cut])
    reread = hg.AuditLogger(str(log))
    assert reread.entry_count() == 3
    reread.verify()


def test_a_journal_restored_beside_a_longer_log_removes_nothing(interrupted_append):
    log, journal, old, new = interrupted_append
    log.write_bytes(new)
    saved = journal.read_bytes()
    logger = hg.AuditLogger(str(log))
    for n in range(3):
        append(logger, n)
    grown = log.read_bytes()
    journal.write_bytes(saved)
    with pytest.raises(Exception, match="was not written for this log file; move it away"):
        hg.AuditLogger(str(log))
    with pytest.raises(Exception, match="was not written for this log file"):
        append(logger, 7)
    assert log.read_bytes() == grown


# ---- Faults after the new log is linked ----------------------------------------------------------

@pytest.fixture(scope="module")
def fail_after_link(tmp_path_factory):
    library = tmp_path_factory.mktemp("fail_after_link") / "libfail_after_link.so"
    source = os.path.join(os.path.dirname(__file__), "support", "fail_after_link.c")
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(library), source, "-ldl"], check=True)
    return library


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer's runtime must be the first preloaded library")
@pytest.mark.parametrize("fault, step", [
    ("fsync", "cannot sync the log's directory"),
    ("fstat", "cannot read the log file's metadata"),
])
def test_a_failure_after_the_link_says_the_entry_is_written_and_the_logger_goes_on(
        tmp_path, fail_after_link, fault, step):
    script = textwrap.dedent("""
        import sys, vorl_daveda as hg
        genome = hg.SealedDaveda(["Do no harm"]); genome.seal()
        action = hg.Action.read_file("/srv/a")
        logger = hg.AuditLogger(sys.argv[1])
        try:
            logger.append(action, genome.verify_action(action))
            print("appended")
        except Exception as error:
            print(error)
        print(logger.entry_count())
        logger.append(action, genome.verify_action(action))
        print(logger.entry_count())
    """)
    path = tmp_path / "log.json"
    env = dict(os.environ, LD_PRELOAD=str(fail_after_link), VORL_FAIL_AFTER_LINK=fault)
    result = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, env=env,
                            timeout=120)
    assert result.stdout.splitlines() == [f"{IO}written, but not confirmed on disk: {step}: {os.strerror(5)}",
                                          "1", "2"], result.stderr
    reread = hg.AuditLogger(str(path))
    assert reread.entry_count() == 2
    reread.verify()


# ---- Waits on another process -------------------------------------------------------------------

def lock_holder(path):
    """A child process that holds an exclusive lock on path until it reads a line (or a minute passes)."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import fcntl, select, sys
        f = open(sys.argv[1], "rb"); fcntl.flock(f, fcntl.LOCK_EX)
        print("locked", flush=True)
        select.select([sys.stdin], [], [], 60)
    """), str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "locked\n"
    return child


def waiting_for_flock(pid):
    """Whether a process waits for a flock: /proc/locks lists blocked waiters after '->'."""
    with open("/proc/locks") as locks:
        return any("->" in line and "FLOCK" in line and f" {pid} " in line for line in locks)


def wait_until(condition, deadline=60):
    end = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


def test_a_lock_held_by_another_process_does_not_stop_other_threads(tmp_path):
    log = tmp_path / "log.json"
    logger = written_log(log, 1)
    holder = lock_holder(log)
    ticks = []
    observed = {}
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.002)

    def release_when_seen():
        observed["waiting"] = wait_until(lambda: waiting_for_flock(os.getpid()))
        start = len(ticks)
        observed["ticked"] = wait_until(lambda: len(ticks) >= start + 20)
        holder.stdin.write("go\n")
        holder.stdin.flush()

    threads = [threading.Thread(target=tick), threading.Thread(target=release_when_seen)]
    for t in threads:
        t.start()
    append(logger, 1)  # waits for the holder, without the interpreter lock
    stop.set()
    for t in threads:
        t.join()
    holder.wait(timeout=60)
    assert observed == {"waiting": True, "ticked": True}
    assert hg.AuditLogger(str(log)).entry_count() == 2


def test_ctrl_c_during_a_wait_for_the_log_raises_keyboard_interrupt_and_writes_nothing(tmp_path):
    log = tmp_path / "log.json"
    logger = written_log(log, 1)
    before = log.read_bytes()
    holder = lock_holder(log)
    main = threading.get_ident()

    def interrupt_when_waiting():
        if wait_until(lambda: waiting_for_flock(os.getpid())):
            signal.pthread_kill(main, signal.SIGINT)

    interrupter = threading.Thread(target=interrupt_when_waiting)
    # Ctrl-C raises KeyboardInterrupt even where the test runner was started with SIGINT ignored (as a
    # shell does for a job in the background).
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            append(logger, 1)
    finally:
        interrupter.join()
        signal.signal(signal.SIGINT, previous)
        holder.stdin.write("go\n")
        holder.stdin.flush()
        holder.wait(timeout=60)
    assert log.read_bytes() == before
    assert logger.entry_count() == 1
    append(logger, 2)
    assert hg.AuditLogger(str(log)).entry_count() == 2


def test_threads_sharing_one_logger_are_served_in_turn(tmp_path):
    log = tmp_path / "log.json"
    logger = written_log(log, 1)
    errors = []

    def work(k):
        try:
            for n in range(15):
                append(logger, k * 100 + n)
                logger.verify()
                assert len(logger.entries()) == logger.entry_count()
        except BaseException as error:  # a borrow conflict would land here
            errors.append(error)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert logger.entry_count() == 61
    reread = hg.AuditLogger(str(log))
    reread.verify(logger.public_key())
    assert sorted(e.action().action_hash() for e in reread.entries()) == \
        sorted(e.action().action_hash() for e in logger.entries())


def test_the_failed_load_frees_its_lock(tmp_path):
    # A log that fails to parse must leave no lock behind: an exclusive lock from elsewhere is free.
    log = tmp_path / "log.json"
    log.write_text('[{"index": -1}]')
    for _ in range(3):
        with pytest.raises(Exception, match="Serialization error"):
            hg.AuditLogger(str(log))
    with open(log, "rb") as f:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
