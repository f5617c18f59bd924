#!/usr/bin/env bash
# Sets everything up, builds the Release tree and runs every test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh" --training
bash "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release
cd "$root/build"
ctest --output-on-failure -j "$(nproc)"
