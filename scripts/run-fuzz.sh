#!/usr/bin/env bash
# Builds the fuzz targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and runs each
# for long, all at once, one process per target, each on its own corpus in the build tree
# seeded from fuzz/corpus/. A finding ends its target with the input saved in the build tree.
#
#   scripts/run-fuzz.sh [RUNS [TARGET...]]
#   scripts/run-fuzz.sh smoke
#
# RUNS: executions per target (default 10000000). TARGET: names from fuzz/targets.txt
# (default all). smoke: only the few seconds per target that ctest runs, as CI does.
# JOBS=n in the environment shares each target's executions among n processes on one corpus,
# for the targets whose executions are slow (each process runs RUNS / n, rounded up).
# QENCOM_WERROR=ON fails the build on a warning, as run-tests.sh asks.
set -euo pipefail
cd "$(dirname "$0")/.."
# Beyond the usual: clang with its sanitizer runtimes and libFuzzer.
scripts/install-deps.sh clang-14 libclang-rt-14-dev libfuzzer-14-dev
BUILD_DIR="${BUILD_DIR:-build-fuzz}"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQENCOM_BUILD_FUZZ=ON -DQENCOM_BUILD_TESTS=OFF -DQENCOM_WERROR="${QENCOM_WERROR:-OFF}"
cmake --build "$BUILD_DIR" -j"$(nproc)"
if [ "${1:-}" = smoke ]; then
  exec ctest --test-dir "$BUILD_DIR" -R '^fuzz_smoke_' -j"$(nproc)" --output-on-failure
fi
RUNS="${1:-10000000}"
shift || true

declare -A max_len
while read -r name len; do
  case "$name" in ''|\#*) continue ;; esac
  max_len[$name]=$len
done < fuzz/targets.txt
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=("${!max_len[@]}")

# Allocation stacks are left out of reports for speed; a finding's input replays with them:
#   ASAN_OPTIONS= $BUILD_DIR/fuzz/fuzz_<target> <input>
export ASAN_OPTIONS="${ASAN_OPTIONS-malloc_context_size=0}"
out="$BUILD_DIR/fuzz/long"
JOBS="${JOBS:-1}"
pids=()
for t in "${targets[@]}"; do
  [ -n "${max_len[$t]:-}" ] || { echo "no fuzz target $t (see fuzz/targets.txt)" >&2; exit 2; }
  mkdir -p "$out/$t/corpus"
  rm -f "$out/$t"/log*
  for job in $(seq "$JOBS"); do
    # Quick inputs are tried more often: a long run gets its executions in hours, not days.
    "$BUILD_DIR/fuzz/fuzz_$t" -runs="$(((RUNS + JOBS - 1) / JOBS))" -max_len="${max_len[$t]}" -timeout=10 \
      -entropic_scale_per_exec_time=1 -print_final_stats=1 -artifact_prefix="$out/$t/" \
      "$out/$t/corpus" "fuzz/corpus/$t" > "$out/$t/log.$job" 2>&1 &
    pids+=("$t:$!")
  done
done
status=0
declare -A failed
for entry in "${pids[@]}"; do
  wait "${entry#*:}" || failed[${entry%%:*}]=1
done
for t in "${targets[@]}"; do
  if [ -n "${failed[$t]:-}" ]; then verdict="FINDING (see $out/$t/log.*)"; status=1; else verdict="no finding"; fi
  runs=$(cat "$out/$t"/log.* | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{ n += $1 } END { print n }')
  secs=$(cat "$out/$t"/log.* | sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' | sort -n | tail -1)
  echo "$t: ${runs:-?} executions in ${secs:-?} s ($JOBS process(es)), $verdict"
done
exit "$status"
