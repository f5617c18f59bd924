#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 60).
# A target NAME keeps its seeds and every input that once crashed it in
# fuzz/*/NAME/ ; those are replayed first, then the fuzzer explores from them.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
build="$root/build-fuzz"
CC=clang-19 CXX=clang++-19 bash "$root/scripts/build.sh" "$build" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORRIN_FUZZ=ON -DORRIN_TESTS=OFF -DORRIN_BENCH=OFF
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
while read -r name; do
  [ -n "$name" ] || continue
  exe=$(find "$build" -type f -name "$name" -perm -u+x | head -n 1)
  seeds=$(find "$root/fuzz" -type d -name "$name" | head -n 1)
  mkdir -p "$work/$name"
  echo "fuzz: $name for ${seconds}s" >&2
  if [ -n "$seeds" ] && [ -n "$(ls -A "$seeds")" ]; then
    "$exe" -runs=0 "$seeds"/* >/dev/null 2>&1 || { "$exe" -runs=0 "$seeds"/*; exit 1; }
    "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/" "$work/$name" "$seeds" 2>"$work/$name.log" \
      || { tail -n 60 "$work/$name.log"; exit 1; }
  else
    "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/" "$work/$name" 2>"$work/$name.log" \
      || { tail -n 60 "$work/$name.log"; exit 1; }
  fi
  grep -E '^(stat::number_of_executed_units|Done)' "$work/$name.log" >&2 || true
done < "$build/fuzzers.txt"
