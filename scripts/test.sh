#!/usr/bin/env bash
# Builds everything and runs every test: the C++ unit tests through ctest and the Python tests
# through pytest, first in the ordinary build, then once more with AddressSanitizer and
# UndefinedBehaviorSanitizer, where any report fails the run. The tests that need Redis use a
# redis-server of the run's own, on a UNIX socket in a temporary folder, stopped when the run ends.
# The tests of token keys use a SoftHSM2 token of the run's own, in a temporary folder named by its
# own SOFTHSM2_CONF, removed when the run ends; no other token is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
root=$PWD
python=$root/.venv/bin/python

redis_dir=$(mktemp -d)
softhsm_dir=$(mktemp -d)
redis-server --port 0 --unixsocket "$redis_dir/redis.sock" --unixsocketperm 700 --dir "$redis_dir" \
  --save '' --appendonly no --logfile "$redis_dir/redis.log" --daemonize no </dev/null &
redis_pid=$!
trap 'status=$?; kill "$redis_pid" 2>/dev/null || true; wait "$redis_pid" 2>/dev/null || true
      rm -rf "$redis_dir" "$softhsm_dir"; exit $status' EXIT
for _ in $(seq 400); do
  [ -S "$redis_dir/redis.sock" ] && break
  kill -0 "$redis_pid" 2>/dev/null || break
  sleep 0.05
done
if [ ! -S "$redis_dir/redis.sock" ]; then
  echo "test: redis-server did not start" >&2
  cat "$redis_dir/redis.log" >&2 || true
  exit 1
fi
export VORL_TEST_REDIS_SOCKET=$redis_dir/redis.sock

mkdir "$softhsm_dir/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$softhsm_dir/tokens" \
  >"$softhsm_dir/softhsm2.conf"
export SOFTHSM2_CONF=$softhsm_dir/softhsm2.conf
export VORL_TEST_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so
# The label and PINs are the ones tests/python/support/softhsm.py expects.
softhsm2-util --init-token --free --label vorl-test --pin 4711-test-pin --so-pin 8642-test-so-pin >/dev/null

echo "== C++ tests =="
cmake -S . -B build/cpp-tests -G Ninja -DVORL_BUILD_TESTS=ON -DVORL_BUILD_EXTENSION=OFF \
  -DPython_EXECUTABLE="$python" >/dev/null
cmake --build build/cpp-tests -j2
ctest --test-dir build/cpp-tests -j2 --output-on-failure

echo "== Python tests =="
(cd tests/python && "$python" -m pytest -q -p no:cacheprovider .)

echo "== Packaging: the source distribution builds and installs into a fresh environment =="
rm -rf build/package
"$python" -m build --sdist --no-isolation --outdir build/package . >/dev/null
"$python" -m venv build/package/venv
build/package/venv/bin/python -m pip install -q --disable-pip-version-check build/package/*.tar.gz
(cd build/package && venv/bin/vorl-daveda demo >/dev/null && venv/bin/python -m vorl_daveda --help >/dev/null)
echo "the sdist installs; vorl-daveda runs from it"

echo "== C++ and Python tests under AddressSanitizer and UndefinedBehaviorSanitizer =="
sanitize="-O1 -g1 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DVORL_BUILD_TESTS=ON \
  -DVORL_BUILD_EXTENSION=ON -DCMAKE_CXX_FLAGS="$sanitize" -DPython_EXECUTABLE="$python" >/dev/null
cmake --build build/sanitize -j2
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Whole stacks on malloc, so that a leak of the test token's own library is matched by its name.
LSAN_OPTIONS=suppressions=$root/tests/sanitizer/lsan.supp ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0 ctest --test-dir build/sanitize -j2 --output-on-failure
# CPython itself is not instrumented, so the runtime is preloaded into it; the interpreter keeps
# objects alive until exit by design, so leak detection is off for this run only.
runtime="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
(cd tests/python && LD_PRELOAD="$runtime" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 PYTHONMALLOC=malloc \
  PYTHONPATH="$root/build/sanitize:$root/python" "$python" -m pytest -q -p no:cacheprovider .)
