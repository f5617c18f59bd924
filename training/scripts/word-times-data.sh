#!/usr/bin/env bash
# Makes (or remakes on a fresh machine) the training set whose clips carry word times:
# set syn39, espeak-ng only, about 3.7 h (English 1.6 h, the six other languages 0.35 h
# each), half of the clips joined from several sentences, in two generators (jobs syn39a
# and syn39b, seeds 2300 and 2301) that run in the background; logs in <work>/logs.
# The corpus must exist (rebuild-data.sh makes it).
#   bash training/scripts/word-times-data.sh [--work DIR] [--cores LIST]
set -euo pipefail
work=${LIRRA_WORK:-/work/lirra-work}
cores=""
while [ $# -gt 0 ]; do
  case $1 in
    --work) work=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
cd "$(dirname "${BASH_SOURCE[0]}")/.."
mkdir -p "$work/logs"
pin=()
[ -n "$cores" ] && pin=(taskset -c "$cores")
G=("${pin[@]}" nice -n 5 /usr/bin/python3 -m lirra_train.data.generate --work "$work" --split train --word-times
   --multi-share 0.5)
nohup "${G[@]}" --langs en,fr,de --hours en=1.6,fr=0.35,de=0.35 --job syn39a --seed 2300 \
  > "$work/logs/syn39a.log" 2>&1 &
echo "syn39a: process $!"
nohup "${G[@]}" --langs es,it,nl,pl --hours 0.35 --job syn39b --seed 2301 \
  > "$work/logs/syn39b.log" 2>&1 &
echo "syn39b: process $!"
