#!/usr/bin/env bash
# Installs the dependencies, builds the library and its test suites, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug "$@"
cmake --build "$BUILD_DIR" -j"$(nproc)"
ctest --test-dir "$BUILD_DIR" -j"$(( $(nproc) * 4 ))" --output-on-failure

# The Windows build under Wine, a step of its own.
scripts/run-wine-tests.sh
