#!/usr/bin/env bash
# Installs the dependencies, then builds the library and its test suites under the sanitizers
# and runs every test: AddressSanitizer with UndefinedBehaviorSanitizer (build-asan), then
# ThreadSanitizer (build-tsan), each in its own build directory. Both run even when the first
# fails; the exit status says whether either failed.
#
#   scripts/run-sanitizers.sh [asan|tsan]     only the one suite
#
# QENCOM_WERROR=ON in the environment fails the builds on a warning, as run-tests.sh asks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
status=0
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DQENCOM_WERROR="${QENCOM_WERROR:-OFF}" "$@"
  cmake --build "$dir" -j"$(nproc)"
  ctest --test-dir "$dir" -j"$(scripts/tests-at-once.sh "$(nproc)")" --output-on-failure ||
    status=1
}
only="${1:-}"
[ "$only" = tsan ] || run_suite build-asan -DQENCOM_SANITIZE=ON
[ "$only" = asan ] || run_suite build-tsan -DQENCOM_TSAN=ON
exit "$status"
