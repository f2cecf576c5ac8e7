#!/usr/bin/env bash
# Prepares a machine to build and test vorl_daveda: Debian packages, a Python 3.12 virtual
# environment in .venv, and the package built and installed into it. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(g++ cmake ninja-build pkg-config libsodium-dev libssl-dev libgtest-dev nlohmann-json3-dev rapidjson-dev
  libhiredis-dev redis-server)
missing=()
for package in "${apt_packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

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

if [ ! -x .venv/bin/python ]; then
  "$(find_python)" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check scikit-build-core build pytest cryptography hypothesis mypy
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
