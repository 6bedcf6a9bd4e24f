#!/usr/bin/env bash
# Installs the dependencies, builds the library and the command-line host in a build directory
# of their own (build-host/, apart from the tests' build/), and runs the host: with no
# arguments its demo. What the installation and the build print goes to standard error and to
# build-host/build.log, so that standard output is the host's alone.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${HOST_BUILD_DIR:-build-host}"
LOG="$BUILD_DIR/build.log"

# One line per stage on standard error, so that a first run's quiet build says what it does.
say() {
  echo "run-host.sh: $*" >&2
}

say "installing the packages the build needs (only those missing)..."
scripts/install-deps.sh >&2
mkdir -p "$BUILD_DIR"
say "building the host in $BUILD_DIR/ (log: $LOG)..."
if ! { cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DQENCOM_BUILD_TESTS=OFF &&
  cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}" --target qencom; } >"$LOG" 2>&1; then
  tail -n 40 "$LOG" >&2
  say "the build failed; the whole output is in $LOG"
  exit 1
fi
if [ "$#" -eq 0 ]; then set -- demo; fi
say "running $BUILD_DIR/tools/qencom $*"
exec "./$BUILD_DIR/tools/qencom" "$@"
