#!/usr/bin/env bash
# Installs the dependencies, builds the library and its test suites in build/ (apart from the
# host's build-host/), and runs every test. One function per step; the stages at the end run
# them in order, each stage on after a failed one, and then print one line per stage and the
# run's total. A failed stage, or a stage that found no test, fails the run. Arguments go to
# the configuring step. Each stage's output is also kept in build/test-logs/STAGE.log.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
JOBS="${JOBS:-$(nproc)}"  # a shared machine may ask for fewer
export QENCOM_WERROR="${QENCOM_WERROR:-ON}"  # every build below fails on a warning
CONFIGURE_ARGS=("$@")
LOG_DIR="$BUILD_DIR/test-logs"

step_dependencies() {
  scripts/install-deps.sh
}

step_build() {
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug -DQENCOM_BUILD_TESTS=ON \
    -DQENCOM_WERROR="$QENCOM_WERROR" ${CONFIGURE_ARGS[@]+"${CONFIGURE_ARGS[@]}"}
  cmake --build "$BUILD_DIR" -j"$JOBS"
}

step_test() {
  # The Wine suite, when an earlier run-wine-tests.sh enabled it in this build, needs the prefix
  # and wineserver that script prepares: it runs there, not here.
  ctest --test-dir "$BUILD_DIR" -j"$(scripts/tests-at-once.sh "$JOBS")" --output-on-failure \
    --no-tests=error -LE wine
}

# The Python package, installed offline into a virtual environment of Debian's Python, and its
# tests with Debian's pytest against this build.
step_python() {
  BUILD_DIR="$BUILD_DIR" scripts/run-python-tests.sh
}

# The daemon, qencomd, with many lines, ser2net, its signals and its page in headless Chromium,
# against this build (its configuration and schedule tests run in the plain stage).
step_daemon() {
  BUILD_DIR="$BUILD_DIR" scripts/run-daemon-tests.sh
}

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan).
step_sanitizers() {
  scripts/run-sanitizers.sh asan
}

# A smoke run of a few seconds of each fuzz target (build-fuzz, clang).
step_fuzz() {
  scripts/run-fuzz.sh smoke
}

# The Windows build, QENCOM00.dll, cross-built, and its whole suite under Wine: the export
# table, the Windows host's wire cases and the transfers between the two builds.
step_windows_build() {
  scripts/run-wine-tests.sh
}

# The Debian packages (scripts/make-packages.sh, in build-packages/), checked by lintian (nothing
# above a warning) and for a package named twice among their dependencies, installed on this
# machine with dpkg, over an earlier install of them, and used as a user would: the loader's cache
# names the library's versioned name, a C example builds against /usr with pkg-config and runs,
# and so do the host and the Python package of the system's python3, which pip's metadata knows;
# man finds the page; pkg-config names /usr/include plainly. Each check
# returns on failure itself, so that the step fails also where a caller's || suspends set -e.
step_packages() {
  local sudo="" built soname cache work status=0 loaded
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  scripts/install-deps.sh python3 lintian || return
  built="$(JOBS="$JOBS" scripts/make-packages.sh)" || return
  local -a debs
  mapfile -t debs <<<"$built"
  # Debian's checks: nothing worse than a warning in any package.
  lintian --fail-on error --tag-display-limit 0 "${debs[@]}" ||
    { echo "run-tests: lintian reports errors in the packages" >&2; return 1; }
  local deb depends
  for deb in "${debs[@]}"; do
    depends="$(dpkg-deb -f "$deb" Depends)"
    if [ "$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | sort | uniq -d)" != "" ]; then
      echo "run-tests: ${deb##*/} names a package twice in Depends: $depends" >&2
      return 1
    fi
  done
  # A slim image's dpkg excludes manual pages; the host's own is part of what is tested.
  $sudo dpkg -i --path-include='/usr/share/man/man1/qencom.1*' \
    --path-include='/usr/share/man/man8/qencomd.8*' "${debs[@]}" || return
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
  [ "$(pkg-config --variable=includedir qencom00)" = /usr/include ] ||
    { echo "run-tests: qencom00.pc names $(pkg-config --cflags qencom00)" >&2; return 1; }
  # What pip knows of the package that dpkg installed.
  /usr/bin/python3 -c 'import importlib.metadata as m, qencom; assert m.version("qencom") == qencom.__version__' ||
    { echo "run-tests: python3-qencom00 installs no metadata of its version" >&2; return 1; }
  check_installed_daemon || return
  echo "run-tests: packages installed: ${debs[*]##*/}"
}

# The installed qencomd: its example configuration checks, its unit verifies and is not enabled,
# and the daemon starts from /usr/sbin as the unit starts it (by hand: a container has no
# systemd running), listens on a port the kernel picks, and ends with exit 0 on SIGTERM; man
# finds its page.
check_installed_daemon() {
  local unit=/usr/lib/systemd/system/qencomd.service work pid status=0 waited=0
  /usr/sbin/qencomd --check /etc/qencomd/qencomd.toml || return
  systemd-analyze verify --man=no "$unit" || return
  if [ "$(systemctl is-enabled qencomd 2>/dev/null)" = enabled ]; then
    echo "run-tests: the package enabled qencomd" >&2
    return 1
  fi
  work="$(mktemp -d)" || return
  printf '[status]\nport = 0\n' >"$work/qencomd.toml"
  env -u LD_LIBRARY_PATH /usr/sbin/qencomd "$work/qencomd.toml" 2>"$work/log" &
  pid=$!
  while ! grep -q '^<6>ready' "$work/log" && [ "$waited" -lt 100 ] && kill -0 "$pid" 2>/dev/null; do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ] || ! grep -q '^<6>ready' "$work/log"; then
    echo "run-tests: the installed qencomd did not start and stop (exit $status):" >&2
    cat "$work/log" >&2
    rm -rf "$work"
    return 1
  fi
  rm -rf "$work"
  man -w qencomd || return
}

# --- The stages and their summary -------------------------------------------------------------

SUMMARY=()
TOTAL_PASSED=0
TOTAL_FAILED=0
RUN_STATUS=0

# Counts of the tests a stage's log reports, from ctest's summaries ("97% tests passed, 2 tests
# failed out of 70", then the tests that did not run) and pytest's ("= 40 passed, 1 failed,
# 2 skipped in 9.1s ="), summed over every summary in the log: prints "PASSED FAILED SKIPPED".
count_tests() {
  sed 's/\x1b\[[0-9;]*m//g' "$1" | awk '
    / tests passed, [0-9]+ tests? failed out of [0-9]+/ {
      for (i = 2; i < NF; i++) if ($i == "failed" && $(i + 1) == "out") failed += $(i - 2)
      total += $NF; in_not_run = 0
    }
    /^The following tests did not run:/ { in_not_run = 1; next }
    in_not_run && /\(Skipped\)[ \t]*$/ { ctest_skipped++; next }
    in_not_run && /\(Disabled\)[ \t]*$/ { ctest_disabled++; next }
    in_not_run && /^[ \t]+[0-9]+ - / { next }
    in_not_run { in_not_run = 0 }
    /^=+ [0-9]+ [a-z]+(, [0-9]+ [a-z]+)* in [0-9.]+s/ {
      for (i = 2; i < NF; i++) {
        word = $(i + 1); sub(/,$/, "", word)
        if (word == "passed") pytest_passed += $i
        else if (word == "failed" || word == "error" || word == "errors") pytest_failed += $i
        else if (word == "skipped") pytest_skipped += $i
      }
    }
    END {
      # ctest counts a skipped test among those that passed, and leaves a disabled one out.
      printf "%d %d %d\n", total - failed - ctest_skipped + pytest_passed, failed + pytest_failed,
        ctest_skipped + ctest_disabled + pytest_skipped
    }'
}

# run_stage NAME STEP...: a stage of tests, counted from the summaries of the test runners.
# run_check NAME STEP...: a stage that is one check of its own, run by no test runner (the
# packages' install and use): it counts as one test, passed or failed.
run_stage() {
  run_steps tests "$@"
}

run_check() {
  run_steps check "$@"
}

# run_steps KIND NAME STEP...: runs the steps in a subshell of their own that stops at the
# first failing command, shows and logs their output, and records the stage's line of the
# summary.
run_steps() {
  local kind=$1 name=$2
  shift 2
  local log="$LOG_DIR/$name.log" started=$SECONDS status=0 passed failed skipped line
  mkdir -p "$LOG_DIR"
  echo "run-tests.sh: stage $name (log: $log)" >&2
  set +e
  (
    set -e
    for step in "$@"; do "$step"; done
  ) 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  set -e
  if [ "$kind" = check ]; then
    passed=$((status == 0)) failed=$((status != 0)) skipped=0
  else
    read -r passed failed skipped < <(count_tests "$log")
  fi
  line="$(printf '%-11s %d passed, %d failed' "$name:" "$passed" "$failed")"
  [ "$skipped" -eq 0 ] || line+=", $skipped skipped"
  if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ]; then
    [ "$status" -ne 0 ] || status=1
    line+="; FAILED (exit $status, see $log)"
  elif [ $((passed + failed + skipped)) -eq 0 ]; then
    line+="; FAILED: no test was found (see $log)"
    status=1
  fi
  line+=" [$(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s]"
  SUMMARY+=("$line")
  TOTAL_PASSED=$((TOTAL_PASSED + passed))
  TOTAL_FAILED=$((TOTAL_FAILED + failed))
  [ "$status" -eq 0 ] || RUN_STATUS=1
}

print_summary() {
  echo
  echo "== run-tests.sh: summary =="
  printf '%s\n' "${SUMMARY[@]}"
  echo "$TOTAL_PASSED passed, $TOTAL_FAILED failed"
}

step_dependencies
run_stage plain step_build step_test
run_stage Python step_python
run_stage daemon step_daemon
run_stage sanitizers step_sanitizers
run_stage fuzz step_fuzz
run_stage Wine step_windows_build
run_check packages step_packages
print_summary
exit "$RUN_STATUS"
