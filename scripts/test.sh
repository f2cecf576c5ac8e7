#!/usr/bin/env bash
# Builds everything and runs every test: the C++ unit tests through ctest, then the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

cmake -S . -B build/cpp-tests -G Ninja -DVORL_BUILD_TESTS=ON -DVORL_BUILD_EXTENSION=OFF \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build/cpp-tests -j2
ctest --test-dir build/cpp-tests -j2 --output-on-failure

cd tests/python && ../../.venv/bin/python -m pytest -q -p no:cacheprovider .
