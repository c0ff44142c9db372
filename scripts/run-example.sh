#!/usr/bin/env bash
# Sets the machine up, builds tolva and runs it on the bundled execsnoop package: every exec()
# on the system is printed until Ctrl-C. Extra words go to the package ("--help" lists them).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
export TOLVA_SETUP_DONE=1
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target tolva examples
exec build/tolva/tolva build/examples/execsnoop.json "$@"
