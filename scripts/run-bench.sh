#!/usr/bin/env bash
# Installs the dependencies (lrzsz for the XMODEM peer, gnuplot for the chart, strace for the
# count of system calls), builds the library, its line benchmark and the floor program in
# release mode, and runs them: Markdown tables on standard output and in results.md, the figures
# as JSON and a chart of the library against its floor and XMODEM in the output folder
# (docs/benchmark.md says what each figure is). The chart is made whatever the run's outcome;
# the script then ends with the benchmark's status. Arguments go to the benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh lrzsz gnuplot-nox strace
BUILD_DIR="${BUILD_DIR:-build-bench}"
OUT_DIR="${OUT_DIR:-$BUILD_DIR/results}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DQENCOM_BUILD_TESTS=OFF \
  -DQENCOM_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target qencom-linebench >/dev/null
mkdir -p "$OUT_DIR"
rm -f "$OUT_DIR/efficiency.dat" "$OUT_DIR/efficiency-note.txt" "$OUT_DIR/efficiency.png"
status=0
"./$BUILD_DIR/bench/qencom-linebench" --out "$OUT_DIR" "$@" || status=$?
if [[ -s "$OUT_DIR/efficiency.dat" ]]; then
  note="$(cat "$OUT_DIR/efficiency-note.txt" 2>/dev/null || true)"
  gnuplot -e "data='$OUT_DIR/efficiency.dat'; out='$OUT_DIR/efficiency.png'; note='${note//\'/}'" \
    bench/efficiency.gp
  echo "Figures: $OUT_DIR/results.json, tables: $OUT_DIR/results.md," \
    "chart: $OUT_DIR/efficiency.png" >&2
else
  echo "Figures: $OUT_DIR/results.json, tables: $OUT_DIR/results.md (no paced section, no chart)" >&2
fi
exit "$status"
