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

# The Debian packages (scripts/make-packages.sh, in build-packages/) installed on this machine with
# dpkg, over an earlier install of them, and used as a user would: the loader's cache names the
# library's versioned name, a C example builds against /usr with pkg-config and runs, and so do
# the host and the Python package of the system's python3; man finds the page. Each check
# returns on failure itself, so that the step fails also where a caller's || suspends set -e.
step_packages() {
  local sudo="" built soname cache work status=0 loaded
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  scripts/install-deps.sh python3 || return
  built="$(JOBS="$JOBS" scripts/make-packages.sh)" || return
  local -a debs
  mapfile -t debs <<<"$built"
  # A slim image's dpkg excludes manual pages; the host's own is part of what is tested.
  $sudo dpkg -i --path-include='/usr/share/man/man1/qencom.1*' "${debs[@]}" || return
  soname="$(readelf -d "$(dirname "${debs[0]}")/libqencom00.so" |
    sed -n 's/.*(SONAME).*Library soname: \[\(.*\)\]/\1/p')"
  cache="$(ldconfig -p)"
  if [ -z "$soname" ] || ! grep -qF "	$soname " <<<"$cache"; then
    echo "run-tests: the loader's cache does not name \"$soname\"" >&2
    return 1
  fi
  work="$(mktemp -d)" || return
  # shellcheck disable=SC2046  # pkg-config's flags are words
  if ! cc examples/send_dir.c -o "$work/send_dir" $(pkg-config --cflags --libs qencom00); then
    rm -rf "$work"
    echo "run-tests: examples/send_dir.c does not build against the installed packages" >&2
    return 1
  fi
  (cd "$work" && env -u LD_LIBRARY_PATH ./send_dir >/dev/null 2>&1) || status=$?
  loaded="$(cd "$work" && env -u QENCOM_LIBRARY -u PYTHONPATH -u LD_LIBRARY_PATH \
    /usr/bin/python3 -B -c 'import qencom; print(qencom.library_path(), qencom.version())')"
  rm -rf "$work"
  # Without arguments the example prints its use and exits 2: it was built, loaded and linked.
  [ "$status" -eq 2 ] || { echo "run-tests: the installed send_dir exited $status" >&2; return 1; }
  /usr/bin/qencom --version || return
  [[ "$loaded" == "$soname "* ]] ||
    { echo "run-tests: the Python package loaded \"$loaded\", not $soname" >&2; return 1; }
  man -w qencom || return
  echo "run-tests: packages installed: ${debs[*]##*/}"
}

step_dependencies
step_build "$@"
step_test
step_python
step_sanitizers
step_windows_build
step_packages
