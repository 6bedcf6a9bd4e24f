#!/usr/bin/env bash
# The daemon's own tests against the build in BUILD_DIR (default build/, made by run-tests.sh or
# by hand): qencomd with many lines over pty cables made by `qencom cable`, ser2net on the
# loopback, remote stations driven by `qencom` and by the Python package (from python/src, on
# the build's library), its signals, systemd's notify socket, the status page in headless
# Chromium through Debian's chromium-driver and python3-selenium, and its unit under
# systemd-analyze. The page's screenshot is kept in BUILD_DIR/test-artefacts/. Finding no test
# is a failure; arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="$(realpath -m "${BUILD_DIR:-build}")"
# Debian's interpreter: its pytest and selenium belong to it.
PYTHON=/usr/bin/python3
PYTEST_NO_TESTS=5

scripts/install-deps.sh python3-pytest python3-pytest-xdist python3-selenium chromium \
  chromium-driver
# The tests wait on their lines far more than they compute: several run at once (pytest-xdist).
PYTEST_WORKERS="${PYTEST_WORKERS:-4}"
for built in "$BUILD_DIR/libqencom00.so" "$BUILD_DIR/tools/qencom" "$BUILD_DIR/tools/qencomd"; do
  if [ ! -e "$built" ]; then
    echo "run-daemon-tests: $built is missing: build the tree first (scripts/run-tests.sh)" >&2
    exit 1
  fi
done

status=0
PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$PWD/python/src" QENCOM_BUILD_DIR="$BUILD_DIR" \
  QENCOM_LIBRARY="$BUILD_DIR/libqencom00.so" QENCOM_HOST="$BUILD_DIR/tools/qencom" \
  QENCOMD="$BUILD_DIR/tools/qencomd" QENCOM_ARTEFACTS="$BUILD_DIR/test-artefacts" \
  "$PYTHON" -m pytest -p no:cacheprovider -n "$PYTEST_WORKERS" --rootdir tests/daemon \
    tests/daemon "$@" || status=$?
if [ "$status" -eq "$PYTEST_NO_TESTS" ]; then
  echo "run-daemon-tests: no test was found" >&2
fi
exit "$status"
