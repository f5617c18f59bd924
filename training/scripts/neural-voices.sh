#!/usr/bin/env bash
# Makes the neural-voice clips of a work folder: the speaker-disjoint valid and test sets
# (nvv1, nvt1: whole voices never trained on), then training set NN as N generators
# (nvNNa, nvNNb, ...) of H hours each, seeded 3000 + 100 * NN + their place. Needs the
# corpus (scripts/rebuild-data.sh) and the venv (scripts/setup-venv.sh). With --langs, every
# generator makes H hours of each language named (default en); languages without a voice of
# their own are spoken cross-lingually, and their held-out sets (nvv2, nvt2: about 60 clips a
# language) go to valid-voices-cross and test-voices-cross.
#   bash training/scripts/neural-voices.sh [--work DIR] [--set NN] [--generators N] [--hours H] [--langs L,L] [--nice N]
# A held-out set already made is kept; --set 0 makes only the held-out sets.
set -euo pipefail
work=${LIRRA_WORK:-/work/lirra-work}
set_number=1
generators=8
hours=1.5
langs=en
niceness=10
while [ $# -gt 0 ]; do
  case $1 in
    --work) work=$2; shift 2 ;;
    --set) set_number=$2; shift 2 ;;
    --generators) generators=$2; shift 2 ;;
    --hours) hours=$2; shift 2 ;;
    --langs) langs=$2; shift 2 ;;
    --nice) niceness=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
cd "$(dirname "${BASH_SOURCE[0]}")/.."
py=${LIRRA_VENV:-/work/venv}/bin/python
logs=$work/logs
mkdir -p "$logs"
N="nice -n $niceness $py -m lirra_train.data.neural --work $work"
step() { echo "$(date +%H:%M:%S) $*"; }

held_out() {  # split job seed hours folder
  if compgen -G "$work/audio/$5/$2-*.jsonl" > /dev/null || compgen -G "$work/audio/$5/.$2-*.partial" > /dev/null; then
    step "$1 voices: $2 kept (made or in the making)"
  else
    $N --split "$1" --hours "$4" --job "$2" --seed "$3" > "$logs/$2.log" 2>&1
  fi
}
step "held-out voices (valid: john, test: cori)"
held_out valid nvv1 3001 en=0.4 valid-voices &
held_out test nvt1 3002 en=0.4 test-voices &
cross=$(echo "$langs" | tr ',' '\n' | { grep -v '^en$' || true; } | sed 's/$/=0.13/' | paste -sd, -)
if [ -n "$cross" ]; then
  held_out valid nvv2 3003 "$cross" valid-voices-cross &
  held_out test nvt2 3004 "$cross" test-voices-cross &
fi
if [ "$set_number" -gt 0 ]; then
  step "training set nv$set_number: $generators generators of $hours h of each of $langs"
  each=$(echo "$langs" | tr ',' '\n' | sed "s/\$/=$hours/" | paste -sd, -)
  letters=abcdefghijklmnop
  for i in $(seq 0 $((generators - 1))); do
    $N --split train --hours "$each" --job "nv$set_number${letters:$i:1}" \
       --seed $((3000 + 100 * set_number + i)) > "$logs/nv$set_number${letters:$i:1}.log" 2>&1 &
  done
fi
wait
step "done"
/usr/bin/python3 -m lirra_train.data.shards "$work"
