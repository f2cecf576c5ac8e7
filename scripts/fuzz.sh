#!/usr/bin/env bash
# Builds the audit log fuzz target (libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer)
# into build/fuzz and runs it for SECONDS seconds (default 60), seeded from
# tests/data/audit_log_corpus. New inputs go to build/fuzz/corpus, failing inputs to
# build/fuzz/artifacts; copy a failing input into the seed corpus once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

# Debian's clang 16 is the first whose language support covers libstdc++'s <expected>.
scripts/apt-install.sh clang-16 libclang-rt-16-dev libsodium-dev libssl-dev rapidjson-dev

out=build/fuzz
mkdir -p "$out/corpus" "$out/artifacts"
# libstdc++ offers <expected> only to compilers that announce C++20 concepts in full
# (__cpp_concepts 202002). Clang 16 implements what <expected> relies on, conditionally trivial
# special members included, but still announces 201907, so the level is stated here.
clang++-16 -std=c++2b -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -fsanitize-ignorelist=fuzz/ubsan_ignorelist.txt \
  -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L \
  -Isrc/records -Isrc/signing -Isrc/log \
  fuzz/fuzz_audit_log.cpp \
  src/log/audit_log.cpp src/log/audit_log_handler.cpp src/log/audit_log_reader.cpp src/log/audit_log_json.cpp src/records/compact_json.cpp \
  src/records/proof.cpp src/records/hashing.cpp src/signing/keystore.cpp src/records/platform.cpp \
  -lsodium -lcrypto \
  -o "$out/fuzz_audit_log"

"$out/fuzz_audit_log" -max_total_time="$seconds" -print_final_stats=1 -max_len=16384 \
  -dict=fuzz/audit_log.dict -artifact_prefix="$out/artifacts/" \
  "$out/corpus" tests/data/audit_log_corpus
