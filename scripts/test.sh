#!/usr/bin/env bash
# Sets everything up, builds the Release tree and runs every test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh" --training
# The self-test shares this tree but builds it without tests: switch them back on.
bash "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release -DORRIN_TESTS=ON -DORRIN_BENCH=ON
cd "$root/build"
ctest --output-on-failure --no-tests=error -j "$(nproc)"
