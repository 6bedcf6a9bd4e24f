#!/usr/bin/env bash
# Installs the Python package qencom (python/) into a fresh virtual environment of Debian's own
# Python, offline, as its page says: Debian's setuptools builds it (--no-build-isolation,
# --no-index), its build step building the library in BUILD_DIR (default build/, made by
# run-tests.sh or by hand; up to date, that costs nothing) and putting it into the package. Then
# runs its tests with Debian's pytest against that package, with no variable naming the library,
# and the host program and the C examples of the same build. The tests make their own pty
# cables with `qencom cable`. Finding no test is a failure; arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="$(realpath -m "${BUILD_DIR:-build}")"
# Debian's interpreter, not the first python3 on PATH: Debian's python3-wheel and python3-pytest
# belong to it, and no package index is needed.
PYTHON=/usr/bin/python3
VENV="$BUILD_DIR/python-venv"
PYTEST_NO_TESTS=5  # pytest's exit status when it collected nothing

scripts/install-deps.sh python3-venv python3-setuptools python3-wheel python3-pytest \
  python3-pytest-xdist
# The tests wait on paced lines far more than they compute: several run at once (pytest-xdist).
PYTEST_WORKERS="${PYTEST_WORKERS:-4}"
for built in "$BUILD_DIR/libqencom00.so" "$BUILD_DIR/tools/qencom"; do
  if [ ! -e "$built" ]; then
    echo "run-python-tests: $built is missing: build the tree first (scripts/run-tests.sh)" >&2
    exit 1
  fi
done

rm -rf "$VENV"
"$PYTHON" -m venv --system-site-packages "$VENV"
# Built where it lies (python/build/ and the egg-info are ignored by git).
QENCOM_BUILD_DIR="$BUILD_DIR" "$VENV/bin/pip" install --quiet --no-build-isolation --no-index \
  ./python

status=0
PYTHONDONTWRITEBYTECODE=1 QENCOM_HOST="$BUILD_DIR/tools/qencom" \
  "$VENV/bin/python" -m pytest -p no:cacheprovider -n "$PYTEST_WORKERS" --rootdir python \
    python/tests "$@" \
  || status=$?
if [ "$status" -eq "$PYTEST_NO_TESTS" ]; then
  echo "run-python-tests: no test was found" >&2
fi
exit "$status"
