#!/usr/bin/env bash
# Sets everything up, builds the program and runs its self-test on the shipped
# recording with the shipped model. The transcript must hold the word "market";
# an --expect given here comes first and wins. Standard output carries only
# the self-test's summary line; everything else goes to standard error.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh" >&2
bash "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release -DORRIN_TESTS=OFF -DORRIN_BENCH=OFF >&2
"$root/build/bin/orrin-lirra" --version >&2
export QUENTA_LIRRA_WEIGHTS="${QUENTA_LIRRA_WEIGHTS:-$root/models/lirra.qent}"
exec "$root/build/bin/orrin-lirra" --self-test "$root/samples/everyday-en.wav" "$@" --expect market
