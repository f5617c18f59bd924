#!/usr/bin/env bash
# Rebuilds samples/everyday-en.wav, the self-test's recording: nine everyday
# English sentences in espeak-ng's English voice at its normal rate, each
# followed by 0.7 s of silence, as 16 kHz mono 16-bit PCM (about 33 s, so the
# self-test cuts it into two pieces). Needs espeak-ng and sox.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sentences=(
  "Good morning, the kettle is on and the bread is warm."
  "We will walk to the market after breakfast."
  "Please bring the blue basket and a list of what we need."
  "The weather is cold today, so wear a heavy coat."
  "On the way home we can stop at the library."
  "My sister wants to borrow a book about gardens."
  "In the evening we will cook soup with fresh vegetables."
  "After dinner the children play a game by the fire."
  "Tomorrow we plan to visit our friends by the sea."
)
parts=()
for i in "${!sentences[@]}"; do
  espeak-ng -v en -s 165 -w "$work/raw$i.wav" "${sentences[$i]}"
  sox -D "$work/raw$i.wav" -r 16000 -c 1 -b 16 "$work/part$i.wav" pad 0 0.7
  parts+=("$work/part$i.wav")
done
sox -D "${parts[@]}" "$here/everyday-en.wav"
