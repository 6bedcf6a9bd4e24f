#!/usr/bin/env bash
# Installs what the fuzz build needs beyond scripts/install-deps.sh: clang with its sanitizer
# runtimes and libFuzzer.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
need=()
for pkg in clang-14 libclang-rt-14-dev libfuzzer-14-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ "${#need[@]}" -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${need[@]}"
fi
