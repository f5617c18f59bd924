#!/usr/bin/env bash
# Rebuilds a lost work folder's data on a fresh machine, as the training README's
# "Rebuilding the data" lists it: corpus, human core voices, valid and test clips, then
# the prompt voices (checked by the shipped model) beside the latest training sets
# (fl27, syn31 to syn38). Run scripts/setup.sh --training-data first.
#   bash training/scripts/rebuild-data.sh [--work DIR] [--parallel N] [--sets "fl27 31 ... 38"]
# --sets makes only the named training sets (fl27 and the synNN numbers); the rest is always made.
set -euo pipefail
work=${LIRRA_WORK:-/work/lirra-work}
parallel=14
sets="fl27 31 32 33 34 35 36 37 38"
while [ $# -gt 0 ]; do
  case $1 in
    --work) work=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    --sets) sets=$2; shift 2 ;;
    -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
# The commands below are built as strings, so the folder's name must be one word.
case $work in *[[:space:]]*) echo "the work folder's path must not hold spaces: $work" >&2; exit 2 ;; esac
cd "$(dirname "${BASH_SOURCE[0]}")/.."
logs=$work/logs
mkdir -p "$logs"
G="nice -n 5 /usr/bin/python3 -m lirra_train.data"
W="--work $work"
languages="en de fr es it nl pl"

step() { echo "$(date +%H:%M:%S) $*"; }

step "corpus"
for l in $languages; do $G.corpus $W --langs "$l" > "$logs/corpus-$l.log" 2>&1 & done; wait
# The core voices also write valid and test clips: nothing is scored before this ends.
step "human core voices"
$G.human $W --voices core > "$logs/human-core.log" 2>&1
step "valid and test clips"
$G.generate $W --split valid --hours 0.15 --job v1 --seed 21 > "$logs/v1.log" 2>&1
for l in $languages; do
  $G.generate $W --split valid --hours 0.45 --job v2 --seed 22 --langs "$l" > "$logs/v2-$l.log" 2>&1 &
done; wait
$G.generate $W --split test --hours 0.1 --job t1 --seed 31 > "$logs/t1.log" 2>&1

step "prompt voices and training clips"
$G.human $W --voices prompts > "$logs/human-prompts.log" 2>&1 &
prompts=$!
# One generator a mix: jobs synNa, synNb, ... seeded (N - 16) * 100 + their place.
mixed_set() {
  local set=$1 i=0 h
  shift
  for h in "$@"; do
    echo "$G.generate $W --split train --multi-share 0.5 --hours $h" \
         "--job syn$set$(echo abcdefghijkl | cut -c$((i + 1))) --seed $(((set - 16) * 100 + i))"
    i=$((i + 1))
  done
}
wanted() { case " $sets " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
commands() {
  local n=0 i j
  wanted fl27 && for i in a b c d e f g h i j k l; do
    n=$((n + 1))
    echo "$G.generate $W --split train --multi-share 0.5 --langs en --hours 0.8 --flite-share 1" \
         "--flite-voices slt=1,awb=1 --job fl27$i --seed $((1100 + n))"
  done
  for j in 31 32; do
    wanted $j || continue
    mixed_set $j "en=8 --flite-share 0.5" "en=8 --flite-share 0.5" en=8 en=8 fr=7 de=7 es=6 nl=7 pl=6 it=5 fr=3,nl=3 es=3,de=3
  done
  # syn33 and syn34 lean on the weakest voices (flite slt and rms) and on English and French
  for j in 33 34; do
    wanted $j || continue
    mixed_set $j "en=4 --flite-share 1 --flite-voices slt=1,rms=1" "en=8 --flite-share 0.5" en=8 fr=7 fr=7 de=6 pl=6 nl=5 es=3,it=3
  done
  # syn35 to syn37 lean on the weakest regional voices too: espeak-ng's scotland, gbcwmd, nyc and gbclan, and fr-CH
  for j in 35 36 37; do
    wanted $j || continue
    mixed_set $j "en=6 --flite-share 0 --espeak-voices en-GB-scotland=2,en-GB-x-gbcwmd=2,en-US-nyc=1,en-GB-x-gbclan=1" \
      "en=4 --flite-share 1 --flite-voices slt=1,rms=1" "en=6 --flite-share 0.3" "fr=6 --espeak-voices fr-CH=2,fr=1" \
      fr=5 de=4 pl=4 nl=4 es=3,it=3
  done
  # syn38 keeps that mix, and its flite English and some English and French clips are mostly
  # joined from several sentences (a later --multi-share wins)
  wanted 38 && mixed_set 38 "en=6 --flite-share 0 --espeak-voices en-GB-scotland=2,en-GB-x-gbcwmd=2,en-US-nyc=1,en-GB-x-gbclan=1" \
    "en=5 --multi-share 0.9 --flite-share 1 --flite-voices slt=1,rms=1" "en=5 --multi-share 0.8 --flite-share 0.3" \
    "fr=6 --espeak-voices fr-CH=2,fr=1" "fr=5 --multi-share 0.8" de=4 pl=4 nl=4 es=3,it=3
  return 0
}
# A failed generator still lets the prompt voices finish before the script fails.
generated=0
commands | xargs -P "$parallel" -I{} bash -c "{} >> $logs/generate.log 2>&1" || generated=$?
wait "$prompts"
if [ "$generated" -ne 0 ]; then echo "a generator failed: see $logs/generate.log" >&2; exit 1; fi
step "done"
/usr/bin/python3 -m lirra_train.data.report $W
