#!/usr/bin/env bash
# Builds the package and runs the demonstration of its main roads.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
.venv/bin/python examples/demo.py
