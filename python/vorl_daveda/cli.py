"""The command line for the evidence a user holds: audit logs and proofs.

    vorl-daveda log verify FILE [--key HEX ...] [--keys FILE] [--genome-key HEX ...] [--json]
    vorl-daveda log show FILE [--json]
    vorl-daveda proof check FILE --key HEX [--json]
    vorl-daveda demo [--keep-log FILE]

Exit status: 0 when the evidence holds (or the command did its job), 1 when it does not (a broken
chain, a bad signature, an expired or forged proof, a log or proof that cannot be read as one), 2 for
a usage error (a bad argument, a key that is not 64 hex characters, a file that does not exist).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import sys
import time
from collections.abc import Sequence
from datetime import datetime, timezone
from typing import Any, NoReturn

import _vorl_core as core

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2

_INDEX = re.compile(r"\bindex (\d+)\b")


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


def _key_file(path: str) -> list[bytes]:
    """One hex key a line; blank lines and everything after a # are ignored."""
    _existing_file(path)
    keys = []
    with open(path, encoding="utf-8") as source:
        for number, line in enumerate(source, 1):
            text = line.split("#", 1)[0].strip()
            if text:
                keys.append(_key(text, f"--keys {path} line {number}"))
    if not keys:
        raise UsageError(f"--keys: {path} holds no key")
    return keys


def _existing_file(path: str) -> str:
    # AuditLogger treats a missing file as an empty log; on the command line that is a mistake.
    if not os.path.exists(path):
        raise UsageError(f"{path}: no such file")
    return path


def _progress(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def _emit(as_json: bool, document: dict[str, Any], text: str) -> None:
    print(json.dumps(document) if as_json else text)


def _load(path: str, quiet: bool) -> core.AuditLogger:
    start = time.monotonic()
    if not quiet:
        _progress(f"loading {path} ({os.path.getsize(path):,} bytes) ...")
    logger = core.AuditLogger(path)
    if not quiet:
        _progress(f"loaded {logger.entry_count():,} entries in {time.monotonic() - start:.1f} s")
    return logger


def _signer_of(logger: core.AuditLogger, index: int | None) -> str | None:
    if index is None or not 0 <= index < logger.entry_count():
        return None
    signer = logger.entries()[index].signer()
    return signer.hex() if signer is not None else None


def log_verify(path: str, key_hexes: Sequence[str], keys_file: str | None, genome_hexes: Sequence[str],
               as_json: bool) -> int:
    keys = [_key(text, "--key") for text in key_hexes]
    if keys_file is not None:
        keys += _key_file(keys_file)
    genome_keys = [_key(text, "--genome-key") for text in genome_hexes]
    _existing_file(path)
    try:
        logger = _load(path, as_json)
    except Exception as error:  # the log's own failures are the built-in Exception
        _emit(as_json, {"ok": False, "index": None, "error": str(error)}, f"FAIL: {error}")
        return EXIT_FAILED
    count = logger.entry_count()
    if not as_json:
        _progress(f"verifying the chain and {count:,} signatures ...")
    start = time.monotonic()
    try:
        logger.verify(trusted_keys=keys or None, genome_keys=genome_keys or None)
    except Exception as error:  # a broken chain, signature, signer or proof, or CryptoError
        message = str(error)
        found = _INDEX.search(message)
        index = int(found.group(1)) if found else None
        signer = _signer_of(logger, index)
        if signer is not None and signer not in message and message.startswith("Invalid signature"):
            message += f" (the entry names signer {signer})"
        _emit(as_json, {"ok": False, "index": index, "entries": count, "signer": signer, "error": message},
              f"FAIL at entry {index}: {message}" if index is not None else f"FAIL: {message}")
        return EXIT_FAILED
    if not as_json:
        _progress(f"verified in {time.monotonic() - start:.1f} s")
        if not keys:
            _progress("note: no --key given, so this shows the log is intact, not who wrote it")
    if not keys:
        signer = "each under its own signer"
    else:
        signer = "under the given key" if len(keys) == 1 else f"each under one of the {len(keys)} trusted keys"
    proofs = ", every proof issued by a trusted genome for its entry's action" if genome_keys else ""
    _emit(as_json, {"ok": True, "entries": count},
          f"OK: {count} entries, chain intact, every signature valid {signer}{proofs}")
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


def log_show(path: str, as_json: bool) -> int:
    _existing_file(path)
    try:
        logger = core.AuditLogger(path)
    except Exception as error:
        _emit(as_json, {"ok": False, "error": str(error)}, f"FAIL: {error}")
        return EXIT_FAILED
    rows = [_entry_row(entry) for entry in logger.entries()]
    if as_json:
        print(json.dumps(rows))
        return EXIT_OK
    headers = ("index", "time", "action", "decision", "signer")
    table = [(str(r["index"]), r["time"], r["action"], r["decision"],
              (r["signer"][:16] + "...") if r["signer"] else "-") for r in rows]
    widths = [max([len(h)] + [len(row[i]) for row in table]) for i, h in enumerate(headers)]
    for row in [headers, tuple("-" * w for w in widths), *table]:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
    print(f"{len(rows)} entries")
    return EXIT_OK


def _read_text(path: str) -> str:
    if path == "-":
        return sys.stdin.read()
    _existing_file(path)
    with open(path, encoding="utf-8") as source:
        return source.read()


def proof_check(path: str, key_hex: str, as_json: bool) -> int:
    key = _public_key(key_hex)
    assert key is not None  # argparse makes --key required here
    try:
        proof = core.Proof.from_json(_read_text(path))
    except ValueError as error:  # also UnicodeDecodeError: a file that is not text is not a proof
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
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="vorl-daveda", description="Check the evidence vorl_daveda leaves: audit logs and proofs.",
                     epilog="Exit status: 0 the evidence holds, 1 it does not, 2 usage error.")
    commands = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)

    log = commands.add_parser("log", help="audit log files").add_subparsers(dest="action", required=True,
                                                                            parser_class=_Parser)
    verify = log.add_parser("verify", help="check the hash chain and every entry signature")
    verify.add_argument("file")
    verify.add_argument("--key", action="append", default=[],
                        help="a trusted signer's public key (64 hex characters); repeat it for several: every "
                             "entry must be signed by one of them")
    verify.add_argument("--keys", metavar="FILE",
                        help="a file of trusted signer keys, one hex key a line (# starts a comment)")
    verify.add_argument("--genome-key", action="append", default=[],
                        help="a trusted genome's public key; repeatable: every entry's proof must be signed by one "
                             "of them and issued for the entry's action")
    verify.add_argument("--json", action="store_true", help="print one JSON object, no progress")
    show = log.add_parser("show", help="list the entries: index, time, action, decision, signer")
    show.add_argument("file")
    show.add_argument("--json", action="store_true", help="print the entries as a JSON array")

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
            return log_verify(args.file, args.key, args.keys, args.genome_key, args.json)
        if args.command == "log":
            return log_show(args.file, args.json)
        if args.command == "proof":
            return proof_check(args.file, args.key, args.json)
        return demo(args.keep_log)
    except (UsageError, OSError) as error:
        print(f"vorl-daveda: error: {error}", file=sys.stderr)
        return EXIT_USAGE
