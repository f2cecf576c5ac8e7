#!/usr/bin/env bash
# Builds the audit log fuzz target (libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer)
# into build/fuzz and runs it for SECONDS seconds (default 60), seeded from
# tests/data/audit_log_corpus. New inputs go to build/fuzz/corpus, failing inputs to
# build/fuzz/artifacts; copy a failing input into the seed corpus once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

# Debian's clang 16 is the first whose language support covers libstdc++'s <expected>.
scripts/apt-install.sh clang-16 libclang-rt-16-dev cmake ninja-build pkg-config libsodium-dev libssl-dev \
  rapidjson-dev libhiredis-dev libp11-kit-dev

out=build/fuzz
mkdir -p "$out/corpus" "$out/artifacts"
# libstdc++ offers <expected> only to compilers that announce C++20 concepts in full
# (__cpp_concepts 202002). Clang 16 implements what <expected> relies on, conditionally trivial
# special members included, but still announces 201907, so the level is stated here.
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all \
  -fsanitize-ignorelist=$PWD/fuzz/ubsan_ignorelist.txt -Wno-builtin-macro-redefined -U__cpp_concepts \
  -D__cpp_concepts=202002L"
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_COMPILER=clang++-16 -DVORL_BUILD_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$out" -j2 --target fuzz_audit_log

"$out/fuzz_audit_log" -max_total_time="$seconds" -print_final_stats=1 -max_len=16384 \
  -dict=fuzz/audit_log.dict -artifact_prefix="$out/artifacts/" \
  "$out/corpus" tests/data/audit_log_corpus
