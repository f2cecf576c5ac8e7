"""The command line on the evidence a user holds: a log the demo wrote, a tampered copy of it, a
proof as JSON, and the mistakes a user makes; exit status 0 (holds), 1 (does not), 2 (usage)."""

import json
import os
import pty
import select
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
    assert result.stderr == ""  # progress is drawn only on a terminal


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


def test_version():
    result = cli("--version")
    assert result.returncode == 0 and result.stdout == f"vorl-daveda {hg.__version__}\n"


@pytest.fixture(scope="module")
def inputs(demo_log, tmp_path_factory):
    """Files of every kind a user may hand the command line, by name."""
    folder = tmp_path_factory.mktemp("inputs")
    genome = hg.SealedDaveda(["Do no harm"])
    genome.seal()
    (folder / "proof.json").write_text(genome.verify_action(hg.Action.delete_file("x")).to_json())
    (folder / "binary").write_bytes(b"\x89PNG\r\n\x1a\n\xff\xfe\x00")
    tampered = demo_log.read_text().replace('"target":"payroll', '"target":"Payroll', 1)
    (folder / "tampered.json").write_text(tampered)
    return {"log": str(demo_log), "tampered": str(folder / "tampered.json"), "proof": str(folder / "proof.json"),
            "binary": str(folder / "binary"), "dir": str(folder), "missing": str(folder / "missing.json"),
            "log_key": hg.AuditLogger(demo_log).entries()[0].signer().hex(),
            "proof_key": genome.public_key().hex(), "log_text": demo_log.read_text()}


# Each case: the command (names from the inputs fixture in braces), what goes to standard input, the
# exit status, and texts its standard output and standard error must hold ("" for nothing at all; a
# list for several texts, each at the start of a line).
BAD_INPUTS = [
    # missing files and directories are usage errors, found before anything is read
    ("log verify {missing}", None, 2, "", "{missing}: no such file"),
    ("log show {missing}", None, 2, "", "{missing}: no such file"),
    ("proof check {missing} --key {proof_key}", None, 2, "", "{missing}: no such file"),
    ("log verify {dir}", None, 2, "", "{dir}: is a directory"),
    ("log show {dir}", None, 2, "", "{dir}: is a directory"),
    ("proof check {dir} --key {proof_key}", None, 2, "", "{dir}: is a directory"),
    ("log verify {log} {missing}", None, 2, "", "{missing}: no such file"),
    # a file that is not a log or a proof: exit 1 with the command's own words
    ("log verify {binary}", None, 1, "FAIL: Serialization error in audit log: ", ""),
    ("log show {binary}", None, 1, "FAIL: Serialization error in audit log: ", ""),
    ("proof check {binary} --key {proof_key}", None, 1,
     "FAIL: not a proof: {binary} is not UTF-8 text", ""),
    ("proof check - --key {proof_key}", b"\xff\xfe", 1,
     "FAIL: not a proof: standard input is not UTF-8 text", ""),
    ("log verify /dev/null", None, 1,
     "FAIL: IO error in audit log: the log path \"/dev/null\" is a character device, not a regular file", ""),
    ("log show /dev/null", None, 1,
     "FAIL: IO error in audit log: the log path \"/dev/null\" is a character device, not a regular file", ""),
    ("proof check /dev/null --key {proof_key}", None, 1, "FAIL: ", ""),
    # standard input, for every command
    ("log verify - --key {log_key}", "{log_text}", 0, "OK: 3 entries", ""),
    ("log show - --json", "{log_text}", 0, '"index": 2', ""),
    ("proof check - --key {proof_key}", "{proof_text}", 0, "OK: signature valid", ""),
    ("log verify - -", "{log_text}", 2, "", "standard input (-) can be given only once"),
    ("log verify -", "", 1, "FAIL: Serialization error in audit log: the log is empty", ""),
    # several files: each named, the worst status
    ("log verify {log} {tampered}", None, 1, ["\n{log}: OK: 3 entries", "\n{tampered}: FAIL at entry 1: "], ""),
    ("log verify {log} - {log}", "{log_text}", 0, ["\n{log}: OK: 3 entries", "\n-: OK: 3 entries"], ""),
    ("log show {log} {tampered}", None, 0, "== {log} ==\nindex", ""),
    # a wrong key: malformed is a usage error, another signer's fails the check
    ("log verify {log} --key zz", None, 2, "", "--key: not hexadecimal: 'zz'"),
    ("log verify {log} --key {proof_key}", None, 1,
     "FAIL at entry 0: Untrusted signer at audit log index 0: signed by ", ""),
    ("proof check {proof} --key {log_key}", None, 1, "FAIL: Proof signature verification failed", ""),
    ("proof check {proof} --key abcd", None, 2, "", "an Ed25519 public key is 32 bytes"),
]


@pytest.mark.parametrize("command, stdin, status, out, err", BAD_INPUTS)
def test_inputs_of_every_kind(inputs, command, stdin, status, out, err):
    names = dict(inputs, **{"proof_text": open(inputs["proof"]).read()})

    def fill(text):
        for name, value in names.items():
            text = text.replace("{" + name + "}", value)
        return text

    args = [fill(word) for word in command.split()]
    data = fill(stdin) if isinstance(stdin, str) else stdin
    result = subprocess.run([sys.executable, "-m", "vorl_daveda", *args], capture_output=True, timeout=120,
                            input=data.encode() if isinstance(data, str) else data,
                            stdin=None if data is not None else subprocess.DEVNULL)
    stdout, stderr = result.stdout.decode(), result.stderr.decode()
    assert result.returncode == status, stdout + stderr
    for expected, got in ((out, stdout), (err, stderr)):
        if isinstance(expected, list):
            assert all(fill(line) in "\n" + got for line in expected), got
        else:
            assert fill(expected) in got if expected else got == "", got
    assert "codec" not in stdout + stderr and "Traceback" not in stderr


def test_several_files_as_one_json_document(inputs):
    result = cli("log", "verify", inputs["log"], inputs["tampered"], "--json")
    assert result.returncode == 1
    first, second = json.loads(result.stdout)
    assert first == {"file": inputs["log"], "ok": True, "entries": 3}
    assert second["file"] == inputs["tampered"] and second["index"] == 1
    shown = json.loads(cli("log", "show", inputs["log"], inputs["binary"], "--json").stdout)
    assert [len(shown[0]["entries"]), shown[1]["ok"]] == [3, False]


def test_a_huge_argument_list_gets_a_short_answer(tmp_path):
    many = [str(i) for i in range(100_000)]  # short names, missing from tmp_path: within the system's limit
    for command in (["log", "verify"], ["proof", "check", "--key", "00" * 32], ["log", "show", "--json"]):
        result = subprocess.run([sys.executable, "-m", "vorl_daveda", *command, *many], capture_output=True,
                                timeout=120, cwd=tmp_path)
        assert result.returncode == 2
        assert len(result.stdout + result.stderr) < 2000, result.stderr[:300]
        assert b"and 99,995 more files that cannot be read" in result.stderr or b"unrecognized" in result.stderr


def on_terminal(*args):
    """Runs the command line with standard error on a pseudo-terminal: its stdout, what the
    terminal showed, and its exit status."""
    controller, terminal = pty.openpty()
    process = subprocess.Popen([sys.executable, "-m", "vorl_daveda", *map(str, args)], stdout=subprocess.PIPE,
                               stderr=terminal, stdin=subprocess.DEVNULL)
    os.close(terminal)
    shown = b""
    while True:  # read until the process closes its end: EIO on Linux, or end of file
        readable, _, _ = select.select([controller], [], [], 120)
        assert readable, "no output for 120 s"
        try:
            chunk = os.read(controller, 65536)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    os.close(controller)
    stdout = process.stdout.read().decode()
    return stdout, shown.decode(), process.wait(timeout=120)


def test_progress_is_drawn_on_a_terminal_and_never_with_json(demo_log):
    stdout, shown, status = on_terminal("log", "verify", demo_log)
    assert status == 0 and stdout.startswith("OK: 3 entries")
    # One line redrawn in place: the bar with the count, the rate and the time left, then erased.
    assert "\r" in shown and "\n" not in shown
    assert "3/3 entries" in shown and "/s" in shown and "left" in shown
    assert shown.endswith("\r\x1b[K")

    stdout, shown, status = on_terminal("log", "verify", demo_log, "--json")
    assert status == 0 and json.loads(stdout) == {"ok": True, "entries": 3}
    assert shown == ""


def test_checkpoint_prove_and_verify_since_from_the_command_line(demo_log, tmp_path):
    log = demo_log
    signed = cli("log", "checkpoint", log, "--origin", "example.org/log", "--out", tmp_path / "cp.txt", "--json")
    assert signed.returncode == 0, signed.stderr
    made = json.loads(signed.stdout)
    assert (tmp_path / "cp.txt").read_text() == made["checkpoint"]
    assert made["size"] == hg.AuditLogger(str(log)).entry_count()

    verified = cli("checkpoint", "verify", tmp_path / "cp.txt", "--key", made["verifier_key"])
    assert verified.returncode == 0 and verified.stdout.startswith("OK: checkpoint of example.org/log"), verified
    stranger = hg.SealedDaveda(["x"]).public_key().hex()
    assert cli("checkpoint", "verify", tmp_path / "cp.txt", "--key", stranger).returncode == 1

    since = cli("log", "verify", log, "--since", tmp_path / "cp.txt")
    assert since.returncode == 0 and since.stdout.endswith(f"extends the checkpoint of {made['size']} entries\n")
    cut = tmp_path / "cut.json"
    entries = json.loads(log.read_text())
    cut.write_text(json.dumps(entries[:-1]))
    refused = cli("log", "verify", cut, "--since", tmp_path / "cp.txt", "--json")
    assert refused.returncode == 1
    assert json.loads(refused.stdout)["error"] == (f"log has {made['size'] - 1} entries, fewer than the "
                                                   f"checkpoint's {made['size']}")
    (tmp_path / "bad.txt").write_text("not a checkpoint\n")
    assert cli("log", "verify", log, "--since", tmp_path / "bad.txt").returncode == 2

    proved = cli("log", "prove", log, 1, "--origin", "example.org/log")
    assert proved.returncode == 0, proved.stderr
    bundle = json.loads(proved.stdout)
    assert hg.verify_inclusion(bytes.fromhex(bundle["leaf_data"]), 1, bundle["size"],
                               [bytes.fromhex(h) for h in bundle["inclusion_proof"]], bytes.fromhex(bundle["root_hash"]))
    checkpoint = hg.Checkpoint.from_text(bundle["checkpoint"])
    checkpoint.verify(bundle["verifier_key"])
    assert checkpoint.root_hash().hex() == bundle["root_hash"] == made["root_hash"]
    assert bytes(bundle["entry"]["current_hash"]).hex() == bundle["leaf_data"]
    missing = cli("log", "prove", log, 99)
    assert missing.returncode == 1 and "is not below the tree size" in json.loads(missing.stdout)["error"]
