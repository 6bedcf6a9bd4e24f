#!/usr/bin/env bash
# Installs the dependencies (lrzsz for the XMODEM peer, gnuplot for the chart), builds the
# library, its line benchmark and the floor program in release mode, and runs them: Markdown
# tables on standard output, the figures as JSON and a chart of efficiency against bit rate in
# the output folder (docs/benchmark.md says what each figure is). Arguments go to the benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh lrzsz gnuplot-nox
BUILD_DIR="${BUILD_DIR:-build-bench}"
OUT_DIR="${OUT_DIR:-$BUILD_DIR/results}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DQENCOM_BUILD_TESTS=OFF \
  -DQENCOM_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target qencom-linebench >/dev/null
mkdir -p "$OUT_DIR"
"./$BUILD_DIR/bench/qencom-linebench" --out "$OUT_DIR" "$@"
gnuplot -e "data='$OUT_DIR/efficiency.dat'; out='$OUT_DIR/efficiency.png'" bench/efficiency.gp
echo
echo "Figures: $OUT_DIR/results.json, chart: $OUT_DIR/efficiency.png"
