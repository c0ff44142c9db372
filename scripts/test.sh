#!/usr/bin/env bash
# Sets the machine up, builds everything with warnings as errors and runs every test, then
# builds and runs the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs the fuzzers for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
export TOLVA_SETUP_DONE=1
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVA_WERROR=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTOLVA_WERROR=ON -DTOLVA_SANITIZE=ON
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions="$PWD/scripts/lsan-suppressions.txt" \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

# libFuzzer harnesses (clang, AddressSanitizer and UndefinedBehaviorSanitizer), seeded from the
# fixtures of the first build; each runs for a bounded time.
cmake -S fuzz -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTOLVA_FIXTURE_DIR="$PWD/build/korvana-bpf/tests" -DTOLVA_FUZZ_SECONDS=30
cmake --build build-fuzz -j"$jobs"
ctest --test-dir build-fuzz --output-on-failure -j3
