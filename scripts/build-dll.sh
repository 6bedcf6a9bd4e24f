#!/usr/bin/env bash
# Cross-builds the 32-bit Windows library with mingw-w64: QENCOM00.dll, its import library
# libQENCOM00.dll.a, and the header, gathered in $BUILD_DIR/dist (BUILD_DIR defaults to
# build-win), with JOBS parallel jobs (default: the cores this process may use). Installs the
# cross compiler first when it is missing. QENCOM_WERROR=ON fails the build on a warning, as
# run-tests.sh asks.
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
need=()
for pkg in cmake make g++-mingw-w64-i686-posix binutils-mingw-w64-i686; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ "${#need[@]}" -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${need[@]}"
fi
BUILD_DIR="${BUILD_DIR:-build-win}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
  -DCMAKE_BUILD_TYPE=Release -DQENCOM_WERROR="${QENCOM_WERROR:-OFF}" "$@"
cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}"
mkdir -p "$BUILD_DIR/dist"
cp "$BUILD_DIR/QENCOM00.dll" "$BUILD_DIR/libQENCOM00.dll.a" include/qencom00.h "$BUILD_DIR/dist/"
echo "Built: $BUILD_DIR/dist/QENCOM00.dll, libQENCOM00.dll.a, qencom00.h"
