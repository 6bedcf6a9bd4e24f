#!/usr/bin/env bash
# Installs the dependencies, builds the library and the command-line host in a build directory
# of their own (build-host/, apart from the tests' build/), and runs the host: with no
# arguments its demo. What the installation and the build print goes to standard error and to
# build-host/build.log, so that standard output is the host's alone.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${HOST_BUILD_DIR:-build-host}"
LOG="$BUILD_DIR/build.log"

scripts/install-deps.sh >&2
mkdir -p "$BUILD_DIR"
if ! { cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DQENCOM_BUILD_TESTS=OFF &&
  cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}" --target qencom; } >"$LOG" 2>&1; then
  tail -n 40 "$LOG" >&2
  echo "run-host.sh: the build failed; the whole output is in $LOG" >&2
  exit 1
fi
if [ "$#" -eq 0 ]; then set -- demo; fi
exec "./$BUILD_DIR/tools/qencom" "$@"
