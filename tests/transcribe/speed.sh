#!/usr/bin/env bash
# Speed of orrin-transcribe with the shipped model on the three-minute
# multilingual recording (make-multilingual.sh): audio seconds per wall second
# with the engine on 1 and on 2 threads, each the best of RUNS runs, measured
# from the start of the program (model load included) and from the worker's
# readiness (the transcriber's own speed figure).
#   speed.sh TRANSCRIBE [RUNS=3] [CPUS=13,14]
# A measurement, not a test; needs espeak-ng and sox.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
transcribe=${1:?usage: speed.sh TRANSCRIBE [RUNS] [CPUS]}
runs=${2:-3}
cpus=${3:-13,14}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$here/make-multilingual.sh" "$work"
audio=$(soxi -D "$work/multilingual.wav")
export QUENTA_LIRRA_WEIGHTS=${QUENTA_LIRRA_WEIGHTS:-$here/../../models/lirra.qent}
printf 'threads\twhole_run_audio_s_per_s\tafter_ready_audio_s_per_s\n'
for threads in 1 2; do
  best_whole=0
  best_ready=0
  for _ in $(seq "$runs"); do
    started=$(date +%s.%N)
    taskset -c "$cpus" "$transcribe" --threads "$threads" -o "$work/out.txt" "$work/multilingual.wav" \
      2> "$work/progress.txt"
    ended=$(date +%s.%N)
    whole=$(awk -v a="$audio" -v s="$started" -v e="$ended" 'BEGIN { printf "%.2f", a / (e - s) }')
    ready=$(tail -1 "$work/progress.txt" | sed -n 's/.*, \([0-9.]*\)x real time/\1/p')
    best_whole=$(awk -v a="$best_whole" -v b="$whole" 'BEGIN { print (b > a ? b : a) }')
    best_ready=$(awk -v a="$best_ready" -v b="$ready" 'BEGIN { print (b > a ? b : a) }')
  done
  printf '%s\t%s\t%s\n' "$threads" "$best_whole" "$best_ready"
done
echo "audio: $audio s; cpus $cpus; best of $runs"
