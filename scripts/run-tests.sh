#!/usr/bin/env bash
# Installs the dependencies, builds the library and its test suites in build/ (apart from the
# host's build-host/), and runs every test; finding no test is a failure. One function per
# step, run in order at the end; arguments go to the configuring step.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
JOBS="${JOBS:-$(nproc)}"  # a shared machine may ask for fewer
export QENCOM_WERROR="${QENCOM_WERROR:-ON}"  # every build below fails on a warning

step_dependencies() {
  scripts/install-deps.sh
}

step_build() {
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug -DQENCOM_BUILD_TESTS=ON \
    -DQENCOM_WERROR="$QENCOM_WERROR" "$@"
  cmake --build "$BUILD_DIR" -j"$JOBS"
}

step_test() {
  # The Wine suite, when an earlier run-wine-tests.sh enabled it in this build, needs the prefix
  # and wineserver that script prepares: it runs there, not here.
  ctest --test-dir "$BUILD_DIR" -j"$((JOBS * 4))" --output-on-failure --no-tests=error -LE wine
}

# The Python package, installed offline into a virtual environment of Debian's Python, and its
# tests with Debian's pytest against this build.
step_python() {
  BUILD_DIR="$BUILD_DIR" scripts/run-python-tests.sh
}

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan), and a
# smoke run of a few seconds of each fuzz target (build-fuzz, clang).
step_sanitizers() {
  scripts/run-sanitizers.sh asan
  scripts/run-fuzz.sh smoke
}

# The Windows build, QENCOM00.dll, cross-built, and its whole suite under Wine: the export
# table, the Windows host's wire cases and the transfers between the two builds.
step_windows_build() {
  scripts/run-wine-tests.sh
}

step_dependencies
step_build "$@"
step_test
step_python
step_sanitizers
step_windows_build
