"""The command line on the evidence a user holds: a log the demo wrote, a tampered copy of it, a
proof as JSON, and the mistakes a user makes; exit status 0 (holds), 1 (does not), 2 (usage)."""

import json
import subprocess
import sys

import pytest

import vorl_daveda as hg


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


def test_log_verify_with_another_key_fails_at_the_first_entry_naming_its_signer(demo_log):
    signer = hg.AuditLogger(str(demo_log)).entries()[0].signer().hex()
    result = cli("log", "verify", demo_log, "--key", "00" * 32)
    assert result.returncode == 1
    assert result.stdout.strip() == (f"FAIL at entry 0: Untrusted signer at audit log index 0: signed by {signer}, "
                                     "which is not a trusted key")


# One process's life: a logger with the fresh key every process gets by default appends one entry.
ONE_LIFE = """
import sys
import vorl_daveda as hg
genome = hg.SealedDaveda(["Do no harm"])
genome.seal()
logger = hg.AuditLogger(sys.argv[1])
action = hg.Action.read_file("life-%d.txt" % logger.entry_count())
logger.append(action, genome.verify_action(action))
print(logger.public_key().hex(), genome.public_key().hex())
"""


@pytest.fixture
def restarted_log(tmp_path):
    """A log written by an agent before and after a restart: two entries, two signers, two genomes."""
    path = tmp_path / "restarted.json"
    lives = [subprocess.run([sys.executable, "-c", ONE_LIFE, str(path)], capture_output=True, text=True,
                            check=True, timeout=120).stdout.split() for _ in range(2)]
    (a, genome_a), (b, genome_b) = lives
    assert a != b
    return path, a, b, genome_a, genome_b


def test_log_verify_across_a_restart_needs_both_keys(restarted_log, tmp_path):
    path, a, b, genome_a, genome_b = restarted_log
    both = cli("log", "verify", path, "--key", a, "--key", b)
    assert both.returncode == 0, both.stdout + both.stderr
    assert both.stdout.startswith("OK: 2 entries, chain intact, every signature valid each under one of the 2")

    one = cli("log", "verify", path, "--key", a, "--json")
    assert one.returncode == 1
    report = json.loads(one.stdout)
    assert report["index"] == 1 and report["signer"] == b
    assert report["error"] == f"Untrusted signer at audit log index 1: signed by {b}, which is not a trusted key"

    key_file = tmp_path / "trusted-keys"
    key_file.write_text(f"# the agent's keys\n{a}   # before the restart\n\n{b.upper()}\n")
    assert cli("log", "verify", path, "--keys", key_file).returncode == 0
    assert cli("log", "verify", path, "--keys", key_file, "--genome-key", genome_a, "--genome-key",
               genome_b).returncode == 0
    only_a = cli("log", "verify", path, "--keys", key_file, "--genome-key", genome_a)
    assert only_a.returncode == 1
    assert only_a.stdout.strip() == ("FAIL at entry 1: Forged proof at audit log index 1: "
                                     "the proof is not signed by a trusted genome key")


@pytest.mark.parametrize("content, message", [
    ("", "holds no key"),
    ("# only a comment\n", "holds no key"),
    ("abcd\n", "line 1: an Ed25519 public key is 32 bytes"),
    ("00" * 32 + "\nnot-hex\n", "line 2: not hexadecimal"),
])
def test_log_verify_refuses_a_bad_key_file(tmp_path, content, message):
    key_file = tmp_path / "keys"
    key_file.write_text(content)
    result = cli("log", "verify", tmp_path / "log.json", "--keys", key_file)
    assert result.returncode == 2
    assert message in result.stderr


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
    (("log", "verify", "x.json", "--genome-key", "ab"), "--genome-key: an Ed25519 public key is 32 bytes"),
    (("log", "verify", "x.json", "--keys", "no-such-file"), "no-such-file: no such file"),
    (("proof", "check", "p.json", "--key", "ab"), "32 bytes"),
    (("proof", "check", "p.json"), "the following arguments are required: --key"),
    ((), "the following arguments are required"),
])
def test_usage_errors_exit_with_2(args, message):
    result = cli(*args)
    assert result.returncode == 2
    assert message in result.stderr
