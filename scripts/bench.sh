#!/usr/bin/env bash
# Builds and runs every benchmark. Each prints its figures and its ratios against a baseline
# measured in the same run; timings never fail anything.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
export TOLVA_SETUP_DONE=1
# The end-to-end event benchmark compares against bpftrace where it installs; tests never need it.
if ! command -v bpftrace >/dev/null; then
  { apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends bpftrace; } ||
    echo "bpftrace is not available: the end-to-end benchmark leaves it out"
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTOLVA_BUILD_BENCH=ON
cmake --build build-bench -j"$(nproc)"
for bench in build-bench/bench/*_bench; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench" || echo "($(basename "$bench") exited with status $?)"
done
