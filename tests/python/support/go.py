"""Go programs under tests/go, built against Debian's Go checksum database packages
(golang-golang-x-mod-dev, GOPATH mode), as independent references for the transparency log."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]


def go_environment(folder):
    """The environment the Go tools and programs run in: GOPATH mode over Debian's packages, and
    without the sanitizer run's preloaded runtime, which is not theirs."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    env.update(GO111MODULE="off", GOPATH="/usr/share/gocode", CGO_ENABLED="0", GOFLAGS="")
    env.setdefault("GOCACHE", str(folder / "cache"))
    return env


def build_go_program(name, folder):
    """Builds tests/go/<name> into folder and returns (its path, its environment); skips the test
    where Go is not installed."""
    go = shutil.which("go")
    if go is None:
        pytest.skip("go is not installed (Debian: golang-go golang-golang-x-mod-dev)")
    env = go_environment(folder)
    program = folder / name
    built = subprocess.run([go, "build", "-o", str(program), "."], cwd=ROOT / "tests" / "go" / name, env=env,
                           capture_output=True, text=True, timeout=600)
    assert built.returncode == 0, built.stderr
    return program, env
