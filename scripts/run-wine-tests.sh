#!/usr/bin/env bash
# The Windows build under Wine: installs Wine (32-bit) and the cross compiler, builds
# QENCOM00.dll and its test hosts (scripts/build-dll.sh), and runs the Wine suite of the Linux
# build (ctest label "wine"): the export table, the Windows host's wire cases against the
# scripted remote station on a pty, and transfers between the two builds over a pty cable.
# BUILD_DIR is the Linux build (default build), WIN_BUILD_DIR the Windows one (build-win).
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
BUILD_DIR="${BUILD_DIR:-build}"
WIN_BUILD_DIR="${WIN_BUILD_DIR:-build-win}"

# Wine's 32-bit side needs the i386 architecture; adding it means reading the package lists again.
update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  update=1
fi
need=()
for pkg in wine wine32:i386 gcc-multilib; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ "$update" -eq 1 ] || [ "${#need[@]}" -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends \
    wine wine32:i386 gcc-multilib
fi

scripts/install-deps.sh
BUILD_DIR="$WIN_BUILD_DIR" scripts/build-dll.sh
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug -DQENCOM_WINE_TESTS=ON \
  -DQENCOM_WINDOWS_BUILD_DIR="$(realpath "$WIN_BUILD_DIR")"
cmake --build "$BUILD_DIR" -j"$(nproc)" --target wine_tests

# One wineserver serves the whole run; it goes when the run ends.
export WINEPREFIX="$(realpath "$BUILD_DIR")/wine-prefix"
trap 'WINEDEBUG=-all wineserver -k >/dev/null 2>&1 || true' EXIT
ctest --test-dir "$BUILD_DIR" -L wine -j"$(( $(nproc) * 4 ))" --output-on-failure
