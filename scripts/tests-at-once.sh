#!/usr/bin/env bash
# How many ctest tests run at once on CORES cores. The tests wait on their lines and time limits
# far more than they compute (on 2 cores the plain suite takes 42 s of processor time in 100 s of
# running): eight a core, at most 64, so that a large machine does not open hundreds of ptys and
# sanitised processes at once.
set -euo pipefail
readonly PER_CORE=8 MOST=64
cores="${1:?usage: tests-at-once.sh CORES}"
at_once=$((cores * PER_CORE))
echo $((at_once < MOST ? at_once : MOST))
