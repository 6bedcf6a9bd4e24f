#!/usr/bin/env bash
# Installs the dependencies, builds the library and the example host, and runs the host.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQENCOM_BUILD_TESTS=OFF
cmake --build build -j"$(nproc)"
./build/tools/qencom-example "$@"
