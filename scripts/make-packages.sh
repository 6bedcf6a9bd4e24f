#!/usr/bin/env bash
# Builds the Debian packages libqencom00, libqencom00-dev, qencom, qencomd and python3-qencom00
# from this tree: a Release build of the library, the host and the daemon alone (no tests) in
# build-packages/ (or PACKAGES_DIR), then cpack -G DEB; prints the path of each .deb, one a line,
# on standard output.
# What the build prints goes to standard error. Arguments go to the configuring step.
set -euo pipefail
cd "$(dirname "$0")/.."
PACKAGES_DIR="$(realpath -m "${PACKAGES_DIR:-build-packages}")"
JOBS="${JOBS:-$(nproc)}"

# dpkg-shlibdeps (dpkg-dev) writes the packages' dependencies on the system's libraries; CPack
# finds the shared objects it hands it with file.
scripts/install-deps.sh dpkg-dev file >&2
# The install rules of the packages, built alone: the "all" target would build the tools and
# examples that no package holds.
cmake -S . -B "$PACKAGES_DIR" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DQENCOM_BUILD_TESTS=OFF -DQENCOM_INSTALL_PYTHON=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  "$@" >&2
cmake --build "$PACKAGES_DIR" -j"$JOBS" --target qencom00 qencom qencomd >&2
rm -f "$PACKAGES_DIR"/*.deb
(cd "$PACKAGES_DIR" && cpack -G DEB) >&2
ls "$PACKAGES_DIR"/*.deb
