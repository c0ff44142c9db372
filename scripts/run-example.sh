#!/usr/bin/env bash
# Sets the machine up, builds tolva and runs it on the bundled execsnoop package: every exec()
# on the system is printed until Ctrl-C. Extra words go to the package ("--help" lists them).
#
# With "--wasm COMMAND" it runs the WebAssembly example instead: a module that embeds the same
# package and prints only the exec() events of COMMAND.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
export TOLVA_SETUP_DONE=1
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target tolva examples
if [[ "${1:-}" == "--wasm" ]]; then
  shift
  exec build/tolva/tolva build/examples/execfilter.wasm "$@"
fi
exec build/tolva/tolva build/examples/execsnoop.json "$@"
