#!/usr/bin/env bash
# Memory over an hour of audio: the three-minute multilingual recording
# (make-multilingual.sh) repeated to MINUTES minutes is transcribed with the
# shipped model while the resident memory of orrin-transcribe and of its
# worker is sampled every 5 s. Prints the samples and each one's peak.
#   hour-rss.sh TRANSCRIBE [MINUTES=60] [CPUS=11,12]
# A measurement, not a test; needs espeak-ng and sox.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
transcribe=${1:?usage: hour-rss.sh TRANSCRIBE [MINUTES] [CPUS]}
minutes=${2:-60}
cpus=${3:-11,12}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bash "$here/make-multilingual.sh" "$work"
repeats=$(awk -v m="$minutes" -v d="$(soxi -D "$work/multilingual.wav")" 'BEGIN { print int(m * 60 / d + 0.999) - 1 }')
sox "$work/multilingual.wav" "$work/long.wav" repeat "$repeats"
echo "recording: $(soxi -D "$work/long.wav") s, $(stat -c %s "$work/long.wav") bytes"

rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
peak_kib() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

QUENTA_LIRRA_WEIGHTS=${QUENTA_LIRRA_WEIGHTS:-$here/../../models/lirra.qent} \
  taskset -c "$cpus" "$transcribe" --threads 2 --format json -o "$work/long.json" "$work/long.wav" \
  2> "$work/progress.txt" &
client=$!
start=$SECONDS
worker=""
client_peak=0
worker_peak=0
printf 'seconds\ttranscriber_rss_mib\tworker_rss_mib\taudio_done\n'
while kill -0 "$client" 2>/dev/null; do
  [ -n "$worker" ] || worker=$(pgrep -P "$client" | head -1 || true)
  c=$(rss_kib "$client"); w=0
  [ -z "$worker" ] || w=$(rss_kib "$worker")
  cp=$(peak_kib "$client"); [ "${cp:-0}" -gt "$client_peak" ] && client_peak=$cp
  if [ -n "$worker" ]; then wp=$(peak_kib "$worker"); [ "${wp:-0}" -gt "$worker_peak" ] && worker_peak=$wp; fi
  done_s=$(tail -1 "$work/progress.txt" 2>/dev/null | sed -n 's/.*piece [0-9]* done, \([0-9.]*\) s.*/\1/p')
  printf '%d\t%.1f\t%.1f\t%s\n' $((SECONDS - start)) "$(echo "$c" | awk '{ print $1 / 1024 }')" \
    "$(echo "$w" | awk '{ print $1 / 1024 }')" "${done_s:-0}"
  sleep 5
done
wait "$client"
echo "wall: $((SECONDS - start)) s; $(tail -1 "$work/progress.txt")"
echo "peak RSS (VmHWM, last sampled): transcriber $((client_peak / 1024)) MiB, worker $((worker_peak / 1024)) MiB"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("words:", len(d["words"]), "duration:", d["duration"])' "$work/long.json"
