#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine, and any further packages
# named as arguments (the benchmark's peers and chart tool, for instance).
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
need=()
for pkg in g++ make cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev \
  nlohmann-json3-dev nettle-dev libtomlplusplus-dev libcpp-httplib-dev libsystemd-dev tshark \
  binutils ser2net man-db "$@"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ "${#need[@]}" -gt 0 ]; then
  # tshark asks whether users outside the wireshark group may capture; the tests only read files.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${need[@]}"
fi
