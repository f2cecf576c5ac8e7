#!/usr/bin/env bash
# Prepares a machine to build and test vorl_daveda: Debian packages, a Python 3.12 virtual
# environment in .venv, and the package built and installed into it. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/apt-install.sh g++ cmake ninja-build pkg-config libsodium-dev libssl-dev libgtest-dev nlohmann-json3-dev \
  rapidjson-dev libhiredis-dev redis-server softhsm2 opensc libp11-kit-dev

find_python() {
  if python3.12 --version >/dev/null 2>&1; then
    command -v python3.12
    return
  fi
  local root
  root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  for candidate in "$root"/versions/3.12*/bin/python3.12; do
    [ -x "$candidate" ] && { echo "$candidate"; return; }
  done
  echo "setup: Python 3.12 not found" >&2
  exit 1
}

# A virtual environment whose creation failed half-way (no pip) is made again.
if ! .venv/bin/python -m pip --version >/dev/null 2>&1; then
  rm -rf .venv
  "$(find_python)" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check scikit-build-core build pytest cryptography hypothesis mypy
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
