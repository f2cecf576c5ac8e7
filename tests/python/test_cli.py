"""The command line on the evidence a user holds: a log the demo wrote, a tampered copy of it, a
proof as JSON, and the mistakes a user makes; exit status 0 (holds), 1 (does not), 2 (usage)."""

import json
import os
import subprocess
import sys

import pytest

import vorl_daveda as hg
from vorl_daveda.cli import MAX_PROOF_BYTES as MAX

from support.processes import run_with_memory


def cli(*args, stdin=None):
    return subprocess.run([sys.executable, "-m", "vorl_daveda", *map(str, args)], capture_output=True, text=True,
                          input=stdin, timeout=120)


@pytest.fixture(scope="module")
def demo_log(tmp_path_factory):
    path = tmp_path_factory.mktemp("cli") / "demo-log.json"
    result = cli("demo", "--keep-log", path)
    assert result.returncode == 0, result.stderr
    for road in ("Proof road", "Enforcement road", "Batch road", "Evidence log"):
        assert road in result.stdout
    return path


def test_log_verify_passes_on_the_demo_log_under_its_key(demo_log):
    key = hg.AuditLogger(str(demo_log)).entries()[0].signer().hex()
    result = cli("log", "verify", demo_log, "--key", key)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("OK: 3 entries")
    assert "verifying" in result.stderr  # progress goes to stderr


@pytest.mark.parametrize("find, replace, index", [
    ('"target":"payroll', '"target":"Payroll', 1),
    ('"index":2', '"index":1', 2),
])
def test_log_verify_fails_with_the_index_of_a_tampered_entry(demo_log, tmp_path, find, replace, index):
    text = demo_log.read_text()
    assert find in text
    tampered = tmp_path / "tampered.json"
    tampered.write_text(text.replace(find, replace, 1))
    result = cli("log", "verify", tampered, "--json")
    assert result.returncode == 1
    report = json.loads(result.stdout)
    assert report["ok"] is False and report["index"] == index
    assert report["error"].startswith(f"Audit chain integrity broken at index {index}:")


def test_log_verify_with_another_key_fails_at_the_first_entry(demo_log):
    result = cli("log", "verify", demo_log, "--key", "00" * 32)
    assert result.returncode == 1
    assert result.stdout.strip() == "FAIL at entry 0: Invalid signature at audit log index 0"


def test_log_show_lists_the_entries(demo_log):
    table = cli("log", "show", demo_log)
    assert table.returncode == 0
    assert table.stdout.splitlines()[0].split() == ["index", "time", "action", "decision", "signer"]
    rows = json.loads(cli("log", "show", demo_log, "--json").stdout)
    assert [row["index"] for row in rows] == [0, 1, 2]
    assert rows[1]["decision"] == "Denied: rule 'Respect privacy'"
    assert rows[0]["action"] == "Action(type='Read', target='report.txt')"


def test_proof_check(tmp_path):
    genome = hg.SealedDaveda(["Do no harm"])
    genome.seal()
    proof = genome.verify_action(hg.Action.delete_file("x"))
    path = tmp_path / "proof.json"
    path.write_text(proof.to_json())
    key = genome.public_key().hex()

    assert cli("proof", "check", path, "--key", key).returncode == 0
    assert cli("proof", "check", "-", "--key", key, stdin=proof.to_json()).returncode == 0
    # A fresh check each time: no replay memory between runs.
    assert cli("proof", "check", path, "--key", key).returncode == 0

    forged = cli("proof", "check", path, "--key", hg.SealedDaveda([]).public_key().hex(), "--json")
    assert forged.returncode == 1
    assert json.loads(forged.stdout) == {"ok": False, "error": "Proof signature verification failed"}

    for content in (b"{}", b"\xff\xfe not text"):
        path.write_bytes(content)
        invalid = cli("proof", "check", path, "--key", key)
        assert invalid.returncode == 1 and invalid.stdout.startswith("FAIL: "), invalid.stderr


def cli_with_memory(*args, tmp_path, limit=1 << 30):
    """Runs the command line in a process held to limit bytes of memory; returns its exit status,
    its output and the most memory it ever held (ru_maxrss, in bytes)."""
    return run_with_memory([sys.executable, "-m", "vorl_daveda", *map(str, args)], tmp_path=tmp_path, limit=limit)


def test_proof_check_reads_no_more_than_a_proof_can_be(tmp_path):
    genome = hg.SealedDaveda(["Do no harm"])
    genome.seal()
    key = genome.public_key().hex()
    proof = genome.verify_action(hg.Action.delete_file("x")).to_json()

    # A proof padded to the limit is still read; one byte more and it is refused, from a file or stdin.
    path = tmp_path / "proof.json"
    for size, source in ((MAX, "-"), (MAX, path), (MAX + 1, "-"), (MAX + 1, path)):
        padded = proof + " " * (size - len(proof))
        path.write_text(padded)
        result = cli("proof", "check", source, "--key", key, stdin=padded if source == "-" else None)
        if size == MAX:
            assert result.returncode == 0, result.stdout
        else:
            name = "standard input" if source == "-" else str(path)
            assert (result.returncode, result.stdout) == (1, f"FAIL: {name} is larger than 1 MiB, too large to be a proof\n")

    # An endless input is refused after the limit, with the memory of an ordinary check.
    path.write_text(proof)
    status, output, ordinary = cli_with_memory("proof", "check", path, "--key", key, tmp_path=tmp_path)
    assert status == 0, output
    status, output, endless = cli_with_memory("proof", "check", "/dev/zero", "--key", key, tmp_path=tmp_path)
    assert (status, output) == (1, "FAIL: /dev/zero is larger than 1 MiB, too large to be a proof\n")
    assert endless < ordinary + 32 * MAX


def test_demo_never_writes_over_an_existing_file(tmp_path):
    existing = tmp_path / "evidence.json"
    existing.write_text("precious")
    result = cli("demo", "--keep-log", existing)
    assert result.returncode == 2 and "already exists" in result.stderr
    assert existing.read_text() == "precious"
    assert "Proof road" not in result.stdout  # refused before the tour ran


@pytest.mark.parametrize("args, message", [
    (("log", "verify", "/nonexistent/log.json"), "no such file"),
    (("log", "verify", "x.json", "--key", "zz"), "--key: not hexadecimal"),
    (("proof", "check", "p.json", "--key", "ab"), "32 bytes"),
    (("proof", "check", "p.json"), "the following arguments are required: --key"),
    ((), "the following arguments are required"),
])
def test_usage_errors_exit_with_2(args, message):
    result = cli(*args)
    assert result.returncode == 2
    assert message in result.stderr
