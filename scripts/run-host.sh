#!/usr/bin/env bash
# Installs the dependencies, builds the library and the command-line host, and runs the host:
# with no arguments its demo, a transfer between two links over a pty cable.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQENCOM_BUILD_TESTS=OFF
cmake --build build -j"$(nproc)"
if [ "$#" -eq 0 ]; then set -- demo; fi
exec ./build/tools/qencom-host "$@"
