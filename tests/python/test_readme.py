"""The README's Python blocks run as written, top to bottom in one namespace, as a reader pasting them
into one session would; a block that needs a server is marked in the README ("<!-- not run: ...
-->" just before it) and only compiled."""

import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCK = re.compile(r"(<!-- not run: [^>]*-->\n)?```python\n(.*?)```", re.S)


def blocks():
    return [(n, code, bool(marker))
            for n, (marker, code) in enumerate(BLOCK.findall(README.read_text()), 1)]


def test_the_readme_blocks_run_in_one_session(tmp_path, monkeypatch, capsys):
    found = blocks()
    # Only the blocks that need a Redis server or a PKCS#11 token are compiled and not run.
    assert len(found) >= 5 and sum(skipped for _, _, skipped in found) == 2
    monkeypatch.chdir(tmp_path)  # the blocks that write files write them here
    namespace: dict = {}
    for n, code, skipped in found:
        compiled = compile(code, f"README.md block {n}", "exec")
        if not skipped:
            exec(compiled, namespace)
    printed = capsys.readouterr().out
    # What the comments beside the prints promise.
    assert "APPROVED" in printed and "Replay attack detected" in printed
    assert "2/2 checked" in printed and "not intact" not in printed
    assert "DENIED" in printed
