#!/usr/bin/env bash
# Prepares a Debian bookworm machine (as root) to build and test tolva.
# Safe to run any number of times.
set -euo pipefail

# A command that has run this already exports TOLVA_SETUP_DONE, so that the scripts it calls
# do not run it again.
if [[ -n "${TOLVA_SETUP_DONE:-}" ]]; then
  exit 0
fi

packages=(
  build-essential cmake pkg-config git
  clang llvm libclang-rt-14-dev
  libbpf-dev libelf-dev zlib1g-dev nlohmann-json3-dev
  bpftool
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libjavascriptcoregtk-4.1-dev wasi-libc lld-14 libclang-rt-14-dev-wasm32 wabt
  curl python3
  # Third-party BPF programs for the tests: only the objects embedded in its executables are used.
  libbpf-tools
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Tracepoints are attached through tracefs.
mountpoint -q /sys/kernel/tracing || mount -t tracefs tracefs /sys/kernel/tracing

# The tracing helpers look for tracepoints and kprobe filter lists under debugfs.
mountpoint -q /sys/kernel/debug || mount -t debugfs debugfs /sys/kernel/debug
