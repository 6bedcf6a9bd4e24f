#!/usr/bin/env bash
# The Windows build under Wine: installs Wine (32-bit) and the cross compiler, builds
# QENCOM00.dll and its test hosts (scripts/build-dll.sh), and runs the Wine suite of the Linux
# build (ctest label "wine"): the export table, the Windows host's wire cases against the
# scripted remote station on a pty, and transfers between the two builds over a pty cable.
# BUILD_DIR is the Linux build (default build), WIN_BUILD_DIR the Windows one (build-win);
# JOBS the parallel jobs of the builds (default: the cores this process may use).
# With the argument "exports" it builds the DLL and checks only its export table, which needs
# no Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
BUILD_DIR="${BUILD_DIR:-build}"
WIN_BUILD_DIR="${WIN_BUILD_DIR:-build-win}"
JOBS="${JOBS:-$(nproc)}"  # a shared machine may ask for fewer

only_exports=0
[ "${1:-}" = exports ] && only_exports=1

# Wine's 32-bit side needs the i386 architecture; adding it means reading the package lists again.
install_wine() {
  local update=0 need=()
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
    update=1
  fi
  for pkg in wine wine32:i386; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
  done
  if [ "$update" -eq 1 ] || [ "${#need[@]}" -gt 0 ]; then
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends wine wine32:i386
  fi
}

[ "$only_exports" -eq 1 ] || install_wine
scripts/install-deps.sh gcc-multilib  # the modem-line shim is built for 32 bits
BUILD_DIR="$WIN_BUILD_DIR" JOBS="$JOBS" scripts/build-dll.sh
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug -DQENCOM_WINE_TESTS=ON \
  -DQENCOM_WINDOWS_BUILD_DIR="$(realpath "$WIN_BUILD_DIR")"
cmake --build "$BUILD_DIR" -j"$JOBS" --target wine_tests
if [ "$only_exports" -eq 1 ]; then
  exec ctest --test-dir "$BUILD_DIR" -L wine -R '^ExportTable[.]' --output-on-failure --no-tests=error
fi

# One wineserver serves the whole run; it goes when the run ends.
export WINEPREFIX="$(realpath "$BUILD_DIR")/wine-prefix"
trap 'WINEDEBUG=-all wineserver -k >/dev/null 2>&1 || true' EXIT
ctest --test-dir "$BUILD_DIR" -L wine -j"$((JOBS * 4))" --output-on-failure --no-tests=error
