#!/usr/bin/env bash
# Installs the dependencies, builds the library and the noise soak, and runs the soak: 10 MB in
# numbered (CRC) mode and 10 MB in plain (BCC) mode, each in 32 pairs of links over pty cables
# that flip bits at a rate of 1e-4 and drop bytes at 1e-4, with the close-reopen-resend recovery
# of a host. Prints the figures of each mode; exits non-zero when a check failed. Arguments go
# to the soak and override these (see tools/soak/qencom_soak.cpp), for example
#   scripts/run-soak.sh --mode numbered --megabytes 1 --seed 2
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD_DIR="${BUILD_DIR:-build-soak}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DQENCOM_BUILD_TESTS=OFF
cmake --build "$BUILD_DIR" -j"$(nproc)" --target qencom-soak
exec "./$BUILD_DIR/tools/qencom-soak" --mode both --megabytes 10 --pairs 32 --block 128 \
  --ber 1e-4 --drop 1e-4 --seed 1 "$@"
