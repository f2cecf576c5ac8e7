"""The audit log reader as a user meets it: AuditLogger over files that exist or not, valid logs in
every written form, invalid ones with a description of where they break, and files that cannot be
read."""

import json
import os
import random
import socket
import subprocess
import sys

import pytest

import vorl_daveda as hg

PARSE = "Serialization error in audit log: "
# The last second a proof time may name: 9999-12-31T23:59:59+00:00, the last a four-digit year shows.
LATEST_DATE = 253402300799
IO = "IO error in audit log: "

KINDS = ["Delete", "Write", "Read", "Execute", "Network"]


def byte_list(rng, n):
    return [rng.randrange(256) for _ in range(n)]


def text(rng):
    # Escapes, non-ASCII (two, three and four UTF-8 bytes) and plain letters.
    pieces = ["a", "Z", "\"", "\\", "\n", "\t", "\u0001", "é", "字", "😀", "/", " "]
    return "".join(rng.choice(pieces) for _ in range(rng.randrange(12)))


def action_type(rng):
    return rng.choice(KINDS + [{"Custom": text(rng)}, {"Delete": None}])


def record(rng, fields, as_array):
    """A record in object form (keys shuffled, an unknown key added) or in array form."""
    if as_array:
        return [value for _, value in fields]
    members = list(fields)
    rng.shuffle(members)
    obj = dict(members)
    if rng.random() < 0.5:
        obj["unknown_" + str(rng.randrange(99))] = {"deep": [1, {"x": None}], "s": text(rng)}
    return obj


def entry(rng, index):
    form = rng.random() < 0.3
    action = record(rng, [
        ("action_type", action_type(rng)), ("target", text(rng)),
        ("payload", rng.choice([None, byte_list(rng, rng.randrange(5))])),
        ("metadata", rng.choice([None, text(rng)])),
    ], form)
    proof = record(rng, [
        ("nonce", byte_list(rng, 32)), ("timestamp", rng.randrange(LATEST_DATE + 1)), ("ttl", 60),
        ("action_hash", byte_list(rng, 32)), ("action_type", action_type(rng)), ("capsule_hash", text(rng)),
        ("status", rng.choice(["OK", "Tampered", {"Failed": text(rng)}, {"OK": None}])),
        ("signature", byte_list(rng, rng.choice([0, 64]))),
    ], form)
    decision = rng.choice(["Approved", {"Denied": {"reason": text(rng)}}, {"Denied": [text(rng)]}])
    return record(rng, [
        ("index", index), ("timestamp", rng.randrange(2**64)), ("action", action), ("proof", proof),
        ("decision", decision), ("prev_hash", byte_list(rng, 32)), ("current_hash", byte_list(rng, 32)),
        ("signature", byte_list(rng, 64)),
    ], form)


def write(path, content):
    path.write_bytes(content.encode() if isinstance(content, str) else content)
    return str(path)


@pytest.fixture
def generated_log(tmp_path):
    rng = random.Random(20261212)
    entries = [entry(rng, i) for i in range(25)]
    indent = rng.choice([None, 1])
    return write(tmp_path / "log.json", json.dumps(entries, ensure_ascii=False, indent=indent)), len(entries)


def test_generated_log_loads_with_its_entry_count(generated_log):
    path, count = generated_log
    logger = hg.AuditLogger(path)
    assert logger.entry_count() == count
    assert repr(logger) == f"AuditLogger(entries={count})"


def minimal_entry(**changes):
    e = {
        "index": 0, "timestamp": 1, "action": {"action_type": "Delete", "target": "a"},
        "proof": {"nonce": [0] * 32, "timestamp": 1, "ttl": 60, "action_hash": [0] * 32, "action_type": "Delete",
                  "capsule_hash": "h", "status": "OK", "signature": []},
        "decision": "Approved", "prev_hash": [0] * 32, "current_hash": [0] * 32, "signature": [],
    }
    e.update(changes)
    return e


@pytest.mark.parametrize("content, count", [
    ("[]", 0),
    (" \n\t[ ]\r\n", 0),
    (json.dumps([minimal_entry(), minimal_entry(index=1)]), 2),
    (json.dumps([minimal_entry(extra={"a": [1, 2, {"b": None}]})]), 1),
    (json.dumps([minimal_entry(decision={"Denied": {"reason": "x"}})]), 1),
])
def test_valid_logs(tmp_path, content, count):
    assert hg.AuditLogger(write(tmp_path / "log.json", content)).entry_count() == count


# One row per kind of fault: the description must name the place.
@pytest.mark.parametrize("content, place", [
    ("", "the log is empty"),
    ("   ", "the log is empty"),
    ("\ufeff[]", "byte-order mark"),
    ("[][]", "after the closing bracket of the log (line 1, column 3)"),
    (json.dumps([minimal_entry(prev_hash=[0] * 31)]), "entry 0: prev_hash"),
    (json.dumps([minimal_entry(), minimal_entry(signature=[256])]), "entry 1: signature"),
    (json.dumps([minimal_entry(timestamp=1.5)]), "entry 0: timestamp"),
    (json.dumps([minimal_entry(index=-1)]), "entry 0: index"),
    (json.dumps([minimal_entry(decision="Denied")]), "entry 0: decision"),
    (json.dumps([minimal_entry(decision="Approve")]), "entry 0: decision"),
    (json.dumps([list(minimal_entry().values())[:7]]), "entry 0"),
    (json.dumps([minimal_entry(action={"action_type": "Delete"})]), "entry 0: action"),
    (json.dumps([minimal_entry()]).replace('"index": 0', '"index": 0, "index": 0'), "entry 0"),
    (json.dumps([minimal_entry(action={"action_type": "Delete", "target": "\ud800"})]), "entry 0: action: target: "),
])
def test_invalid_logs_name_the_place(tmp_path, content, place):
    with pytest.raises(Exception) as info:
        hg.AuditLogger(write(tmp_path / "log.json", content))
    message = str(info.value)
    assert type(info.value) is Exception
    assert message.startswith(PARSE)
    assert place in message, message


def test_missing_file_is_an_empty_log_and_is_not_created(tmp_path):
    path = tmp_path / "missing.json"
    logger = hg.AuditLogger(str(path))
    assert logger.entry_count() == 0
    assert repr(logger) == "AuditLogger(entries=0)"
    assert not path.exists()


def test_a_socket_file_cannot_be_opened_even_by_root(tmp_path):
    path = str(tmp_path / "log.sock")
    server = socket.socket(socket.AF_UNIX)
    try:
        server.bind(path)
        with pytest.raises(Exception) as info:
            hg.AuditLogger(path)
        assert type(info.value) is Exception
        assert str(info.value) == IO + os.strerror(6)  # ENXIO
    finally:
        server.close()


@pytest.mark.parametrize("make, kind", [
    (lambda path: os.mkdir(path), "a directory"),
    (lambda path: os.mkfifo(path), "a FIFO"),
])
def test_a_log_path_that_is_not_a_regular_file_is_refused_without_blocking(tmp_path, make, kind):
    # In a child process, so that a regression that blocks on the FIFO fails the test instead of
    # hanging the run.
    path = tmp_path / "log.json"
    make(path)
    script = ("import vorl_daveda as hg, sys\n"
              "try:\n    hg.AuditLogger(sys.argv[1])\nexcept Exception as e:\n    print(type(e).__name__, e)\n")
    result = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=120)
    assert result.stdout.strip() == f'Exception {IO}the log path "{path}" is {kind}, not a regular file'


def test_two_loggers_load_the_same_file_independently(tmp_path):
    path = write(tmp_path / "log.json", json.dumps([minimal_entry()]))
    first, second = hg.AuditLogger(path), hg.AuditLogger(path)
    write(tmp_path / "log.json", "[]")
    assert first.entry_count() == second.entry_count() == 1


@pytest.mark.parametrize("call, error, message", [
    (lambda: hg.AuditLogger(123), TypeError, "argument 'log_path': 'int' object cannot be converted to 'PyString'"),
    (lambda: hg.AuditLogger(), TypeError, "AuditLogger.__new__() missing 1 required positional argument: 'log_path'"),
    (lambda: hg.AuditEntry(), TypeError, "No constructor defined for AuditEntry"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message
