#!/usr/bin/env bash
# Whole files through the host program over its pty cable, in each mode: what a noisy line
# costs a file in the default (numbered) mode, and what numbered mode costs on a clean line
# against plain mode. Every run is a `qencom recv` and a `qencom send` of their own over a cable
# of its own; the runs of one table go side by side, so the table takes as long as its slowest
# run. Each row says whether the file arrived exact (SHA-256), the two exit statuses and the
# seconds the sender took; the machine's load average is printed before and after.
#
#   bench/file-modes.sh [QENCOM]    the host program (default build-host/tools/qencom)
#
# NOISY_BYTES (default 1048576), NOISY_BER (1e-4), NOISY_BLOCKS ("128 1024"; empty: no noisy
# runs), SEEDS ("1 2 3"), CLEAN_BYTES (20971520) and CLEAN_BLOCK (4096) change the runs.
set -euo pipefail
QENCOM="$(realpath "${1:-build-host/tools/qencom}")"
NOISY_BYTES="${NOISY_BYTES:-1048576}"
NOISY_BER="${NOISY_BER:-1e-4}"
NOISY_BLOCKS="${NOISY_BLOCKS-128 1024}"  # empty: no noisy runs
SEEDS="${SEEDS:-1 2 3}"
CLEAN_BYTES="${CLEAN_BYTES:-20971520}"
CLEAN_BLOCK="${CLEAN_BLOCK:-4096}"
RATE=115200  # the ports' setting; the cable passes bytes as fast as they come
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

load() { cut -d' ' -f1-3 /proc/loadavg; }

# run NAME BYTES BLOCK MODE-FLAG CABLE-FLAGS...: one file over a cable of its own, in the
# background; its row goes to $work/NAME.row.
run() {
  local name=$1 bytes=$2 block=$3 mode=$4
  shift 4
  local dir="$work/$name"
  mkdir -p "$dir/in"
  head -c "$bytes" /dev/urandom >"$dir/file.bin"
  (
    "$QENCOM" cable -q --paths "$dir/paths" "$@" >/dev/null 2>&1 &
    cable=$!
    until [ -f "$dir/paths" ] && [ "$(wc -l <"$dir/paths")" -ge 2 ]; do sleep 0.05; done
    a="$(sed -n 1p "$dir/paths")"
    b="$(sed -n 2p "$dir/paths")"
    "$QENCOM" recv "$dir/in" --device "$b" --no-flow --rate "$RATE" -q >"$dir/recv.log" 2>&1 &
    receiver=$!
    sleep 0.5
    start=$(date +%s.%N)
    set +e
    # shellcheck disable=SC2086  # the mode flag is a word or nothing
    "$QENCOM" send "$dir/file.bin" --device "$a" --no-flow --rate "$RATE" --block "$block" \
      $mode -q >"$dir/send.log" 2>&1
    sent=$?
    end=$(date +%s.%N)
    wait "$receiver"
    received=$?
    set -e
    kill "$cable" 2>/dev/null || true
    exact=no
    if [ -f "$dir/in/file.bin" ] && cmp -s "$dir/file.bin" "$dir/in/file.bin"; then exact=yes; fi
    printf '%s %s %s %s %.1f\n' "$name" "$exact" "$sent" "$received" \
      "$(echo "$end - $start" | bc)" >"$work/$name.row"
  ) &
  pids+=($!)
}

table() {
  wait
  pids=()
  printf '| run | arrived exact | send exit | recv exit | seconds |\n|---|---|---|---|---|\n'
  for row in "$work"/*.row; do
    read -r name exact sent received seconds <"$row"
    printf '| %s | %s | %s | %s | %s |\n' "$name" "$exact" "$sent" "$received" "$seconds"
  done
  rm -f "$work"/*.row
}

echo "load average before: $(load)"
echo
if [ -n "$NOISY_BLOCKS" ]; then
  echo "## $NOISY_BYTES bytes, numbered mode, bit-error rate $NOISY_BER against a clean cable"
  echo
  for block in $NOISY_BLOCKS; do
    run "clean-$block" "$NOISY_BYTES" "$block" ""
    for seed in $SEEDS; do
      run "ber-$block-seed-$seed" "$NOISY_BYTES" "$block" "" --ber "$NOISY_BER" --seed "$seed"
    done
  done
  table
  echo
  echo "load average: $(load)"
  echo
fi
echo "## $CLEAN_BYTES bytes in blocks of $CLEAN_BLOCK on a clean cable, each mode"
echo
run "numbered-$CLEAN_BLOCK" "$CLEAN_BYTES" "$CLEAN_BLOCK" ""
table
run "plain-$CLEAN_BLOCK" "$CLEAN_BYTES" "$CLEAN_BLOCK" "--plain"
table
echo
echo "load average after: $(load)"
