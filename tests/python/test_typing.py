"""Typed programs can use the package: mypy --strict resolves every name through vorl_daveda and
_vorl_core from the shipped stub, accepts the examples and the package's own Python code, and
reports each misuse of the API."""

import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MISUSE = ROOT / "tests" / "python" / "typing" / "misuse.py"


def mypy(*paths, cwd):
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", *map(str, paths)],
                          capture_output=True, text=True, cwd=cwd, timeout=600)


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    # Outside the source tree, so that mypy resolves the installed package and its stub.
    return tmp_path_factory.mktemp("typing")


def test_examples_and_package_code_pass_strict_checking(workdir):
    files = sorted((ROOT / "examples").glob("*.py")) + sorted((ROOT / "python" / "vorl_daveda").glob("*.py"))
    result = mypy(*files, cwd=workdir)
    assert result.returncode == 0, result.stdout + result.stderr


def test_every_misuse_is_reported(workdir):
    result = mypy(MISUSE, cwd=workdir)
    expected = {n for n, line in enumerate(MISUSE.read_text().splitlines(), 1) if "# misuse" in line}
    reported = {int(m.group(1)) for m in re.finditer(r"misuse\.py:(\d+): error", result.stdout)}
    assert reported == expected, result.stdout
