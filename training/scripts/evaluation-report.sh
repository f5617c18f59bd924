#!/usr/bin/env bash
# The evaluation report in one command: transcripts of the neural voices' valid split (the
# choosing set), the synthetic test split, the neural voices' test split and real-dev by our
# archives (evaluate --reference, Debian's python3) and by openai/whisper-tiny and -base
# (transformers in the venv, measuring only), then
# results/evaluation/report.md and its plots. Transcripts already made are kept
# (<work>/reports/hyps/<model>/<set>.tsv); --fresh makes them again.
#   bash training/scripts/evaluation-report.sh [--work DIR] [--archive PATH=LABEL]... [--processes N]
#        [--peers "openai/whisper-tiny openai/whisper-base"] [--sets "neural-valid synthetic-test neural-test real-dev"]
#        [--out DIR] [--fresh] [--note "a sentence for the report's head, e.g. what other cached rows are"]
set -euo pipefail
work=${LIRRA_WORK:-/work/lirra-work}
archives=()
processes=2
peers="openai/whisper-tiny openai/whisper-base"
sets="neural-valid synthetic-test neural-test real-dev"
out=results/evaluation
fresh=0
note=""
while [ $# -gt 0 ]; do
  case $1 in
    --work) work=$2; shift 2 ;;
    --archive) archives+=("$2"); shift 2 ;;
    --processes) processes=$2; shift 2 ;;
    --peers) peers=$2; shift 2 ;;
    --sets) sets=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --fresh) fresh=1; shift ;;
    --note) note=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ ${#archives[@]} -gt 0 ] || archives=("../models/lirra.qent=shipped")
cd "$(dirname "${BASH_SOURCE[0]}")/.."
venv=${LIRRA_VENV:-/work/venv}/bin/python
step() { echo "$(date +%H:%M:%S) $*"; }
have() { [ "$fresh" -eq 0 ] && [ -s "$work/reports/hyps/$1/$2.tsv" ]; }
for s in $sets; do
  for a in "${archives[@]}"; do
    label=${a#*=}
    have "$label" "$s" && continue
    step "$label on $s"
    nice -n 5 /usr/bin/python3 -m lirra_train.yardstick --work "$work" --model ours --archive "${a%%=*}" \
      --label "$label" --set "$s" --processes "$processes"
  done
  # The outside recognisers hear every real recording and a fixed sample of the larger sets
  # (whisper always encodes 30 s, which costs a few core-seconds a clip here).
  case $s in real-dev) sample=0 ;; synthetic-test) sample=10 ;; *) sample=60 ;; esac
  for m in $peers; do
    have "${m##*/}" "$s" && continue
    step "$m on $s"
    nice -n 5 "$venv" -m lirra_train.yardstick --work "$work" --model "$m" --set "$s" --threads "$processes" \
      --per-language "$sample"
  done
done
step "report"
notes="Made $(date -u +%Y-%m-%d) on $(nproc) cores ($(lscpu | sed -n 's/^Model name: *//p' | head -1)); ours:"
for a in "${archives[@]}"; do notes="$notes ${a#*=} = \`${a%%=*}\` (sha256 $(sha256sum "${a%%=*}" | cut -c1-12)…);"; done
/usr/bin/python3 -m lirra_train.report --work "$work" --out "$out" --notes "${notes%;}. $note"
