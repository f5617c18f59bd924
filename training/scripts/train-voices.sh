#!/usr/bin/env bash
# Starts, or resumes from its last.pt, the run that trains the shipped network on with the
# neural voices in the mix (run `voices`; first start: the shipped archive's dequantised
# weights at step 27437, 2103.8 h seen, fresh optimiser). The trainer runs in the background
# with Debian's python3 and jemalloc; its log is <work>/runs/<run>/train.log, its console
# <work>/logs/train-<run>.log and its first process's id <work>/logs/train-<run>.pid.
# Stop it with: kill -TERM "$(cat <work>/logs/train-<run>.pid)" (it saves last.pt first).
#   bash training/scripts/train-voices.sh [--work DIR] [--processes N] [--run NAME] [-- more train options]
set -euo pipefail
work=${LIRRA_WORK:-/work/lirra-work}
processes=6
run=voices
while [ $# -gt 0 ]; do
  case $1 in
    --work) work=$2; shift 2 ;;
    --processes) processes=$2; shift 2 ;;
    --run) run=$2; shift 2 ;;
    --) shift; break ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
cd "$(dirname "${BASH_SOURCE[0]}")/.."
mkdir -p "$work/logs"
if [ ! -s "$work/shipped.pt" ]; then
  /usr/bin/python3 -m lirra_train.unpack --archive ../models/lirra.qent --step 27437 --hours-seen 2103.8 \
    --out "$work/shipped.pt"
fi
nohup /usr/bin/python3 -m lirra_train.train --work "$work" --run "$run" --init-from "$work/shipped.pt" \
  --lr 1e-3 --memory-lr-scale 10 --warmup 800 --batch-seconds 25 --accumulate 2 --ctc-weight 0 --language-weight 3 \
  --processes "$processes" --allocator jemalloc --valid-per-language 40 --decode-per-language 2 \
  --source-repeat piper=3,timed=10 --align-weight 1 --mask-share 0.3 --checkpoint-minutes 10 --valid-minutes 45 "$@" >> "$work/logs/train-$run.log" 2>&1 &
echo $! > "$work/logs/train-$run.pid"
echo "run $run: process $! (console $work/logs/train-$run.log)"
