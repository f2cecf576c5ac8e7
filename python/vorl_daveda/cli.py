"""The command line for the evidence a user holds: audit logs and proofs.

    vorl-daveda log verify FILE... [--key HEX ...] [--keys FILE] [--genome-key HEX ...] [--since CHECKPOINT] [--json]
    vorl-daveda log show FILE... [--json]
    vorl-daveda log checkpoint FILE --origin NAME [--out FILE] [--json] [TOKEN KEY]
    vorl-daveda log prove FILE INDEX [--size N] [--origin NAME] [TOKEN KEY]
    vorl-daveda checkpoint verify FILE --key KEY [--json]
    vorl-daveda proof check FILE --key HEX [--json]
    vorl-daveda demo [--keep-log FILE]
    vorl-daveda --version

TOKEN KEY is --pkcs11-module LIBRARY --token LABEL --key-label LABEL with the PIN in the environment
variable VORL_PKCS11_PIN: the key that signs checkpoints, which then outlives the process. Without
it, each call signs under a key of its own, whose verifier key it prints.

FILE may be - for standard input (once per call). Exit status: 0 when the evidence holds (or the
command did its job), 1 when it does not (a broken chain, a bad signature, an expired or forged proof,
a log or proof that cannot be read as one), 2 for a usage error (a bad argument, a key that is not 64
hex characters, a file that does not exist or is a directory), found before any file is read; with
several files, the worst of their statuses. A progress bar goes to standard error when it is a
terminal, never with --json.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import stat
import sys
import tempfile
import time
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from datetime import datetime, timezone
from typing import Any, NoReturn

import _vorl_core as core

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2

STDIN = "-"
# Messages that quote what the user typed are cut to this many characters, and at most this many
# unusable files are named: a mistaken command with a huge argument list gets a short answer.
_MESSAGE_LIMIT = 300
_FILES_NAMED = 5

# The most the command line reads of a proof: a proof is well under 64 KiB, and a larger input (a
# device such as /dev/zero, a log passed by mistake) is refused after reading one byte more.
MAX_PROOF_BYTES = 1 << 20


class UsageError(Exception):
    """A command-line mistake: reported on stderr with exit status 2."""


def _public_key(text: str | None, option: str = "--key") -> bytes | None:
    if text is None:
        return None
    return _key(text, option)


def _key(text: str, option: str) -> bytes:
    try:
        key = bytes.fromhex(text)
    except ValueError:
        raise UsageError(f"{option}: not hexadecimal: {text!r}") from None
    if len(key) != 32:
        raise UsageError(f"{option}: an Ed25519 public key is 32 bytes (64 hex characters), got {len(key)} bytes")
    return key


def _clip(text: str) -> str:
    if len(text) <= _MESSAGE_LIMIT:
        return text
    return f"{text[:_MESSAGE_LIMIT]}... ({len(text):,} characters in all)"


def _file_problem(path: str) -> str | None:
    """Why path cannot be read as evidence, or None. A missing file is a mistake here, though
    AuditLogger reads one as an empty log; a directory is one whichever command is given it."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return "no such file"
    except OSError as error:
        return error.strerror or str(error)
    if stat.S_ISDIR(mode):
        return "is a directory"
    if not os.access(path, os.R_OK):
        return "permission denied"
    return None


def _key_file(path: str) -> list[bytes]:
    """One hex key a line; blank lines and everything after a # are ignored."""
    _existing_file(path)
    keys = []
    with open(path, encoding="utf-8") as source:
        for number, line in enumerate(source, 1):
            text = line.split("#", 1)[0].strip()
            if text:
                keys.append(_key(text, f"--keys {_clip(path)} line {number}"))
    if not keys:
        raise UsageError(f"--keys: {_clip(path)} holds no key")
    return keys


def _existing_file(path: str) -> str:
    problem = _file_problem(path)
    if problem is not None:
        raise UsageError(f"{_clip(path)}: {problem}")
    return path


def _check_files(paths: Sequence[str]) -> None:
    """Refuses the call, before any file is read, when one of paths cannot be read: naming at most a
    few of them. Standard input may be given once."""
    if sum(path == STDIN for path in paths) > 1:
        raise UsageError("standard input (-) can be given only once")
    problems = [f"{_clip(path)}: {problem}" for path in paths if path != STDIN
                for problem in [_file_problem(path)] if problem is not None]
    if len(problems) > _FILES_NAMED:
        problems[_FILES_NAMED:] = [f"and {len(problems) - _FILES_NAMED:,} more files that cannot be read"]
    if problems:
        raise UsageError("\nvorl-daveda: error: ".join(problems))


@contextmanager
def _log_path(path: str) -> Iterator[str]:
    """The path to load a log from: path itself, or for - a private copy of standard input (a log is
    loaded by path, and a pipe cannot be read twice)."""
    if path != STDIN:
        yield path
        return
    with tempfile.TemporaryDirectory(prefix="vorl-daveda-") as folder:
        copy = os.path.join(folder, "stdin.json")
        with open(copy, "xb") as out:
            shutil.copyfileobj(sys.stdin.buffer, out)
        yield copy


def _shown(path: str) -> str:
    return "standard input" if path == STDIN else _clip(path)


def _show_progress(as_json: bool) -> bool:
    return not as_json and sys.stderr.isatty()


def _duration(seconds: float) -> str:
    seconds = int(seconds + 0.5)
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}" if seconds >= 3600 \
        else f"{seconds // 60}:{seconds % 60:02d}"


class ProgressBar:
    """One line on a terminal, redrawn in place: entries done of all, rate and time left. An
    instance is the progress callable the library's long operations take."""

    WIDTH = 24

    def __init__(self, label: str, stream: Any = None) -> None:
        self.label = label
        self.stream = stream if stream is not None else sys.stderr
        self.start = time.monotonic()

    def __call__(self, done: int, total: int) -> None:
        elapsed = time.monotonic() - self.start
        rate = done / elapsed if elapsed > 0 else 0.0
        left = f"{_duration((total - done) / rate)} left" if rate > 0 else "--:-- left"
        filled = self.WIDTH * done // total if total else self.WIDTH
        bar = "#" * filled + "." * (self.WIDTH - filled)
        self.status(f"{self.label} [{bar}] {done:,}/{total:,} entries  {rate:,.0f}/s  {left}")

    def status(self, text: str) -> None:
        # Carriage return and erase to the end of the line: the line is rewritten, never added to.
        self.stream.write(f"\r{text}\x1b[K")
        self.stream.flush()

    def clear(self) -> None:
        self.status("")


def _emit(as_json: bool, document: dict[str, Any], text: str) -> None:
    print(json.dumps(document) if as_json else text)


def _load(path: str, bar: ProgressBar | None) -> core.AuditLogger:
    if bar is not None:
        bar.status(f"loading {_shown(path)} ({os.path.getsize(path):,} bytes) ...")
    return core.AuditLogger(path)


def _signer_of(logger: core.AuditLogger, index: int | None) -> str | None:
    if index is None or not 0 <= index < logger.entry_count():
        return None
    signer = logger.entries()[index].signer()
    return signer.hex() if signer is not None else None


def _verify_one(path: str, keys: list[bytes], genome_keys: list[bytes],
                show_progress: bool, since: core.Checkpoint | None = None) -> tuple[int, dict[str, Any], str]:
    """Checks one log: its exit status, its JSON document and its line of text."""
    bar = ProgressBar(f"verifying {_shown(path)}") if show_progress else None
    try:
        with _log_path(path) as source:
            try:
                logger = _load(source, bar)
            except Exception as error:  # the log's own failures are the built-in Exception
                return EXIT_FAILED, {"ok": False, "index": None, "error": str(error)}, f"FAIL: {error}"
            count = logger.entry_count()
            if bar is not None:
                bar.start = time.monotonic()  # the rate is the check's, loading aside
            try:
                logger.verify(progress=bar, trusted_keys=keys or None, genome_keys=genome_keys or None, since=since)
            except Exception as error:  # a broken chain, signature, signer or proof, or CryptoError
                message = str(error)
                # The log's failures carry the failing entry's position and its signer.
                index = getattr(error, "index", None)
                named = getattr(error, "signer", None)
                signer = named.hex() if named is not None else _signer_of(logger, index)
                if signer is not None and signer not in message and message.startswith("Invalid signature"):
                    message += f" (the entry names signer {signer})"
                return (EXIT_FAILED,
                        {"ok": False, "index": index, "entries": count, "signer": signer, "error": message},
                        f"FAIL at entry {index}: {message}" if index is not None else f"FAIL: {message}")
    finally:
        if bar is not None:
            bar.clear()
    if not keys:
        signer = "each under its own signer"
    else:
        signer = "under the given key" if len(keys) == 1 else f"each under one of the {len(keys)} trusted keys"
    proofs = ", every proof issued by a trusted genome for its entry's action" if genome_keys else ""
    extends = f", extends the checkpoint of {since.size} entries" if since is not None else ""
    return (EXIT_OK, {"ok": True, "entries": count},
            f"OK: {count} entries, chain intact, every signature valid {signer}{proofs}{extends}")


def _each_file(paths: Sequence[str], as_json: bool,
               one: Callable[[str], tuple[int, Any, str]]) -> int:
    """Runs one(path) on each file and prints its result: as is for a single file; for several,
    each line after its file's name, or one JSON array of {"file": ..., ...} documents. The exit
    status is the worst of them."""
    worst = EXIT_OK
    documents: list[dict[str, Any]] = []
    for path in paths:
        status, document, text = one(path)
        worst = max(worst, status)
        if len(paths) == 1:
            _emit(as_json, document, text)
        elif as_json:
            documents.append({"file": path, **document} if isinstance(document, dict)
                             else {"file": path, "entries": document})
        else:
            print(f"{path}: {text}" if "\n" not in text else f"== {path} ==\n{text}", flush=True)
    if len(paths) > 1 and as_json:
        print(json.dumps(documents))
    return worst


def _checkpoint_file(path: str, option: str) -> core.Checkpoint:
    """The checkpoint in the file at path; a usage error when it cannot be read as one."""
    try:
        return core.Checkpoint.from_text(_read_text(path, "a checkpoint"))
    except UnicodeError:
        raise UsageError(f"{option}: {_shown(path)} is not UTF-8 text") from None
    except ValueError as error:
        raise UsageError(f"{option}: {_clip(str(error))}") from None


def log_verify(paths: Sequence[str], key_hexes: Sequence[str], keys_file: str | None, genome_hexes: Sequence[str],
               as_json: bool, since_path: str | None = None) -> int:
    keys = [_key(text, "--key") for text in key_hexes]
    if keys_file is not None:
        keys += _key_file(keys_file)
    genome_keys = [_key(text, "--genome-key") for text in genome_hexes]
    since = _checkpoint_file(since_path, "--since") if since_path is not None else None
    _check_files(paths)
    show_progress = _show_progress(as_json)
    return _each_file(paths, as_json, lambda path: _verify_one(path, keys, genome_keys, show_progress, since))


def _key_store(args: argparse.Namespace) -> Any:
    """The token key the options name, or None for a key of this call's own."""
    named = [args.pkcs11_module, args.token, args.key_label]
    if not any(named):
        return None
    if not all(named):
        raise UsageError("--pkcs11-module, --token and --key-label go together")
    pin = os.environ.get("VORL_PKCS11_PIN")
    if not pin:
        raise UsageError("the token's PIN goes in the environment variable VORL_PKCS11_PIN")
    try:
        return core.Pkcs11KeyStore.open(args.pkcs11_module, args.token, args.key_label, pin)
    except (core.CryptoError, ValueError) as error:
        raise UsageError(f"the token key cannot be used: {_clip(str(error))}") from None


def _open_log(path: str, key_store: Any) -> core.AuditLogger:
    return core.AuditLogger(path, key_store=key_store) if key_store is not None else core.AuditLogger(path)


def log_checkpoint(path: str, origin: str, out: str | None, as_json: bool, key_store: Any) -> int:
    _check_files([path])
    if out is not None and not os.path.isdir(os.path.dirname(os.path.abspath(out))):
        raise UsageError(f"--out: no such directory for {out}")
    with _log_path(path) as source:
        try:
            logger = _open_log(source, key_store)
        except Exception as error:
            _emit(as_json, {"ok": False, "error": str(error)}, f"FAIL: {error}")
            return EXIT_FAILED
    try:
        checkpoint = logger.checkpoint(origin)
    except ValueError as error:
        raise UsageError(f"--origin: {_clip(str(error))}") from None
    verifier = core.Checkpoint.verifier_key(logger.public_key(), origin)
    if out is not None:
        with open(out, "w", encoding="utf-8") as sink:
            sink.write(checkpoint.text())
    document = {"ok": True, "origin": origin, "size": checkpoint.size, "root_hash": checkpoint.root_hash().hex(),
                "verifier_key": verifier, "checkpoint": checkpoint.text()}
    if as_json:
        print(json.dumps(document))
    elif out is not None:
        print(f"OK: checkpoint of {checkpoint.size} entries written to {out}; verifier key {verifier}")
    else:
        print(checkpoint.text(), end="")
        print(f"verifier key {verifier}", file=sys.stderr)
    return EXIT_OK


def log_prove(path: str, index: int, size: int | None, origin: str, key_store: Any) -> int:
    """Prints one self-contained JSON document: the entry, its inclusion proof in the tree of size
    entries, and a checkpoint of that tree."""
    _check_files([path])
    with _log_path(path) as source:
        try:
            logger = _open_log(source, key_store)
        except Exception as error:
            _emit(True, {"ok": False, "error": str(error)}, "")
            return EXIT_FAILED
    size = logger.entry_count() if size is None else size
    try:
        proof = logger.inclusion_proof(index, size)
        root = logger.root_hash(size)
    except ValueError as error:
        _emit(True, {"ok": False, "error": str(error)}, "")
        return EXIT_FAILED
    entry = logger.entry(index)
    store = key_store if key_store is not None else core.SoftwareKeyStore.generate()
    try:
        checkpoint = core.Checkpoint.sign(origin, size, root, store)
    except ValueError as error:
        raise UsageError(f"--origin: {_clip(str(error))}") from None
    signer = logger.public_key() if key_store is not None else _store_key(store)
    _emit(True, {"ok": True, "index": index, "size": size, "entry": json.loads(entry.to_json()),
                 "leaf_data": entry.current_hash().hex(), "inclusion_proof": [h.hex() for h in proof],
                 "root_hash": root.hex(), "checkpoint": checkpoint.text(),
                 "verifier_key": core.Checkpoint.verifier_key(signer, origin)}, "")
    return EXIT_OK


def _store_key(store: Any) -> bytes:
    """The public key of a software key store, through a genome made with it."""
    return core.SealedDaveda(["key"], key_store=store).public_key()


def checkpoint_verify(path: str, key_text: str, as_json: bool) -> int:
    raw = None if "+" in key_text else _key(key_text, "--key")
    checkpoint = _checkpoint_file(path, "FILE")
    try:
        if raw is not None:
            checkpoint.verify(raw)
        else:
            checkpoint.verify(key_text)
    except ValueError as error:
        raise UsageError(f"--key: {_clip(str(error))}") from None
    except core.CryptoError as error:
        _emit(as_json, {"ok": False, "error": str(error)}, f"FAIL: {error}")
        return EXIT_FAILED
    _emit(as_json, {"ok": True, "origin": checkpoint.origin, "size": checkpoint.size,
                    "root_hash": checkpoint.root_hash().hex()},
          f"OK: checkpoint of {checkpoint.origin}, {checkpoint.size} entries, signature valid")
    return EXIT_OK


def _utc(seconds: int) -> str:
    try:
        return datetime.fromtimestamp(seconds, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S+00:00")
    except (OverflowError, OSError, ValueError):
        return str(seconds)


def _entry_row(entry: core.AuditEntry) -> dict[str, Any]:
    action = entry.action()
    reason = entry.denial_reason()
    signer = entry.signer()
    return {
        "index": entry.index,
        "timestamp": entry.timestamp,
        "time": _utc(entry.timestamp),
        "action": repr(action),
        "action_hash": action.action_hash(),
        "decision": "Approved" if reason is None else f"Denied: {reason}",
        "signer": signer.hex() if signer is not None else None,
    }


def _table(rows: list[dict[str, Any]]) -> str:
    headers = ("index", "time", "action", "decision", "signer")
    table = [(str(r["index"]), r["time"], r["action"], r["decision"],
              (r["signer"][:16] + "...") if r["signer"] else "-") for r in rows]
    widths = [max([len(h)] + [len(row[i]) for row in table]) for i, h in enumerate(headers)]
    lines = ["  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip()
             for row in [headers, tuple("-" * w for w in widths), *table]]
    return "\n".join([*lines, f"{len(rows)} entries"])


def _show_one(path: str) -> tuple[int, Any, str]:
    with _log_path(path) as source:
        try:
            logger = core.AuditLogger(source)
        except Exception as error:
            return EXIT_FAILED, {"ok": False, "error": str(error)}, f"FAIL: {error}"
    rows = [_entry_row(entry) for entry in logger.entries()]
    return EXIT_OK, rows, _table(rows)


def log_show(paths: Sequence[str], as_json: bool) -> int:
    _check_files(paths)
    return _each_file(paths, as_json, _show_one)


def _read_text(path: str, what: str = "a proof") -> str:
    """The file's text, or standard input's for "-"; ValueError when the input is larger than
    MAX_PROOF_BYTES (what says what it should have been) or is not UTF-8."""
    if path == "-":
        name, data = "standard input", sys.stdin.buffer.read(MAX_PROOF_BYTES + 1)
    else:
        _existing_file(path)
        with open(path, "rb") as source:
            name, data = path, source.read(MAX_PROOF_BYTES + 1)
    if len(data) > MAX_PROOF_BYTES:
        raise ValueError(f"{name} is larger than {MAX_PROOF_BYTES >> 20} MiB, too large to be {what}")
    return data.decode("utf-8")


def proof_check(path: str, key_hex: str, as_json: bool) -> int:
    key = _public_key(key_hex)
    assert key is not None  # argparse makes --key required here
    try:
        proof = core.Proof.from_json(_read_text(path))
    except UnicodeError:  # a file that is not text is not a proof (read as bytes or as surrogates)
        message = f"not a proof: {_shown(path)} is not UTF-8 text"
        _emit(as_json, {"ok": False, "error": message}, f"FAIL: {message}")
        return EXIT_FAILED
    except ValueError as error:
        _emit(as_json, {"ok": False, "error": str(error)}, f"FAIL: {error}")
        return EXIT_FAILED
    # A fresh auditor remembers no nonce, so this checks the signature and the time window only.
    try:
        core.ProofAuditor.trusting(key).verify_proof(proof)
    except (core.AuditorError, core.CryptoError) as error:
        _emit(as_json, {"ok": False, "error": str(error)}, f"FAIL: {error}")
        return EXIT_FAILED
    expires = proof.timestamp() + proof.ttl_seconds
    _emit(as_json, {"ok": True, "timestamp": proof.timestamp(), "expires": expires,
                    "action_hash": proof.action_hash, "daveda_hash": proof.daveda_hash},
          f"OK: signature valid; issued {proof.timestamp_string()}, valid until {_utc(expires)}")
    return EXIT_OK


def demo(keep_log_at: str | None) -> int:
    from vorl_daveda import demo as tour

    if keep_log_at is not None:
        # Checked before the tour runs, and never written over: the path may hold real evidence.
        if os.path.lexists(keep_log_at):
            raise UsageError(f"--keep-log: {keep_log_at} already exists")
        if not os.path.isdir(os.path.dirname(os.path.abspath(keep_log_at))):
            raise UsageError(f"--keep-log: no such directory for {keep_log_at}")
    tour.main(keep_log_at)
    return EXIT_OK


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, f"{self.prog}: error: {_clip(message)}\n")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="vorl-daveda", description="Check the evidence vorl_daveda leaves: audit logs and proofs.",
                     epilog="Exit status: 0 the evidence holds, 1 it does not, 2 usage error.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {core.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)

    log = commands.add_parser("log", help="audit log files").add_subparsers(dest="action", required=True,
                                                                            parser_class=_Parser)
    verify = log.add_parser("verify", help="check the hash chain and every entry signature")
    verify.add_argument("file", nargs="+", help="audit log files, or - for standard input")
    verify.add_argument("--key", action="append", default=[],
                        help="a trusted signer's public key (64 hex characters); repeat it for several: every "
                             "entry must be signed by one of them")
    verify.add_argument("--keys", metavar="FILE",
                        help="a file of trusted signer keys, one hex key a line (# starts a comment)")
    verify.add_argument("--genome-key", action="append", default=[],
                        help="a trusted genome's public key; repeatable: every entry's proof must be signed by one "
                             "of them and issued for the entry's action")
    verify.add_argument("--since", metavar="CHECKPOINT",
                        help="a checkpoint kept from the log (a file, Checkpoint.text()): the log must extend it")
    verify.add_argument("--json", action="store_true",
                        help="print one JSON object (an array of them for several files), no progress")
    show = log.add_parser("show", help="list the entries: index, time, action, decision, signer")
    show.add_argument("file", nargs="+", help="audit log files, or - for standard input")
    show.add_argument("--json", action="store_true",
                      help="print the entries as a JSON array (for several files, an array of {file, entries})")

    def token_key(command: argparse.ArgumentParser) -> None:
        command.add_argument("--pkcs11-module", metavar="LIBRARY", help="the PKCS#11 library of the token that signs")
        command.add_argument("--token", metavar="LABEL", help="the token's label")
        command.add_argument("--key-label", metavar="LABEL", help="the signing key's label (PIN in VORL_PKCS11_PIN)")

    checkpoint = log.add_parser("checkpoint", help="sign a checkpoint of the log's tree (size and root)")
    checkpoint.add_argument("file", help="an audit log file, or - for standard input")
    checkpoint.add_argument("--origin", required=True, help="the log's name, the checkpoint's first line")
    checkpoint.add_argument("--out", metavar="FILE", help="write the checkpoint to FILE instead of standard output")
    checkpoint.add_argument("--json", action="store_true", help="print one JSON object")
    token_key(checkpoint)
    prove = log.add_parser("prove", help="print an entry with its inclusion proof and a checkpoint, as JSON")
    prove.add_argument("file", help="an audit log file, or - for standard input")
    prove.add_argument("index", type=int, help="the entry's index")
    prove.add_argument("--size", type=int, help="the tree size to prove it in (the whole log when not given)")
    prove.add_argument("--origin", default="vorl-daveda", help="the log's name in the checkpoint (vorl-daveda)")
    token_key(prove)

    note = commands.add_parser("checkpoint", help="checkpoints").add_subparsers(dest="action", required=True,
                                                                                parser_class=_Parser)
    note_verify = note.add_parser("verify", help="check a checkpoint's signature")
    note_verify.add_argument("file", help="a file holding the checkpoint, or - for standard input")
    note_verify.add_argument("--key", required=True,
                             help="the log's public key (64 hex characters; its name is the origin) or its verifier "
                                  "key (name+id+key)")
    note_verify.add_argument("--json", action="store_true", help="print one JSON object")

    proof = commands.add_parser("proof", help="integrity proofs").add_subparsers(dest="action", required=True,
                                                                                 parser_class=_Parser)
    check = proof.add_parser("check", help="check a proof's signature and time window (no replay memory)")
    check.add_argument("file", help="a file holding the proof's JSON (Proof.to_json()), or - for standard input")
    check.add_argument("--key", required=True, help="the signer's public key (64 hex characters)")
    check.add_argument("--json", action="store_true", help="print one JSON object")

    tour = commands.add_parser("demo", help="a short tour of the proof, enforcement, batch and log roads")
    tour.add_argument("--keep-log", metavar="FILE", help="keep a copy of the evidence log the tour writes")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    try:
        if args.command == "log" and args.action == "verify":
            return log_verify(args.file, args.key, args.keys, args.genome_key, args.json, args.since)
        if args.command == "log" and args.action == "checkpoint":
            return log_checkpoint(args.file, args.origin, args.out, args.json, _key_store(args))
        if args.command == "log" and args.action == "prove":
            if args.index < 0 or (args.size is not None and args.size < 0):
                raise UsageError("INDEX and --size are counts from 0")
            return log_prove(args.file, args.index, args.size, args.origin, _key_store(args))
        if args.command == "log":
            return log_show(args.file, args.json)
        if args.command == "checkpoint":
            return checkpoint_verify(args.file, args.key, args.json)
        if args.command == "proof":
            return proof_check(args.file, args.key, args.json)
        return demo(args.keep_log)
    except (UsageError, OSError) as error:
        print(f"vorl-daveda: error: {error if isinstance(error, UsageError) else _clip(str(error))}", file=sys.stderr)
        return EXIT_USAGE
