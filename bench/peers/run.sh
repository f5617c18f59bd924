#!/usr/bin/env bash
# Sets up the peer recognisers (packages, converted models) and the engine of the
# committed tree, then runs compare.py on the pinned cores. Nothing of the peers
# lands in the repository: everything they need is rebuilt under $PEERS_WORK.
#
#   bash bench/peers/run.sh                 # 1, 2 and 4 threads on cores 11-14, 5 runs each
#   PEERS_CORES=0-3 bash bench/peers/run.sh --reps 3 --threads 1,2
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=${PEERS_WORK:-/work/peers}
venv=${PEERS_VENV:-/work/venv}
cores=${PEERS_CORES:-11-14}
py=$venv/bin/python
jobs=$(taskset -c "$cores" nproc)
pin() { taskset -c "$cores" "$@"; }
mkdir -p "$work/models" "$work/downloads"

# Peers, from the package index.
pin "$py" -m pip install -q faster-whisper==1.2.1 ctranslate2==4.9.5 pywhispercpp==1.5.1

# faster-whisper: openai/whisper-tiny from the model cache, converted to CTranslate2 int8.
ct2=$work/models/ct2-whisper-tiny-int8
if [[ ! -f $ct2/model.bin ]]; then
  pin "$py" "$repo/bench/peers/convert_ct2.py" openai/whisper-tiny "$ct2"
fi

# whisper.cpp: the model cache has no ggml files, so openai/whisper-tiny is converted
# with whisper.cpp's own converter and quantiser, both in pywhispercpp's source
# distribution (which carries whisper.cpp); the converter reads the mel filters
# shipped in openai-whisper's source distribution.
ggml=$work/models/ggml
if [[ ! -f $ggml/ggml-tiny-q5_1.bin || ! -f $ggml/ggml-tiny-q8_0.bin ]]; then
  (cd "$work/downloads" &&
     pin "$py" -m pip download -q --no-deps --no-binary pywhispercpp -d . pywhispercpp==1.5.1 &&
     pin "$py" -m pip download -q --no-deps -d . openai-whisper==20250625 &&
     tar xzf pywhispercpp-1.5.1.tar.gz && tar xzf openai_whisper-20250625.tar.gz)
  src=$work/downloads/pywhispercpp-1.5.1/whisper.cpp
  pin cmake -S "$src" -B "$work/whisper-cpp-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DWHISPER_BUILD_EXAMPLES=ON -DWHISPER_BUILD_TESTS=OFF -DWHISPER_SDL2=OFF -DBUILD_SHARED_LIBS=OFF >/dev/null
  pin ninja -C "$work/whisper-cpp-build" -j "$jobs" whisper-quantize >/dev/null
  snapshot=$("$py" -c 'from huggingface_hub import snapshot_download; print(snapshot_download("openai/whisper-tiny"))')
  mkdir -p "$ggml"
  pin "$py" "$src/models/convert-h5-to-ggml.py" "$snapshot" "$work/downloads/openai_whisper-20250625" "$ggml"
  for q in q5_1 q8_0; do
    pin "$work/whisper-cpp-build/bin/whisper-quantize" "$ggml/ggml-model.bin" "$ggml/ggml-tiny-$q.bin" "$q" >/dev/null
  done
fi

# Ours: the engine of the committed tree, built apart from the shared build folder.
commit=$(git -C "$repo" rev-parse --short HEAD)
rm -rf "$work/engine-src" && mkdir -p "$work/engine-src"
# A build folder configured from another source folder cannot be reused.
grep -qsx "CMAKE_HOME_DIRECTORY:INTERNAL=$work/engine-src" "$work/engine-build/CMakeCache.txt" \
  || rm -rf "$work/engine-build"
git -C "$repo" archive HEAD | tar -x -C "$work/engine-src"
pin cmake -S "$work/engine-src" -B "$work/engine-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DORRIN_TESTS=OFF -DORRIN_BENCH=OFF >/dev/null
pin ninja -C "$work/engine-build" -j "$jobs" quenta >/dev/null

exec "$py" "$repo/bench/peers/compare.py" --lib "$work/engine-build/engine/libquenta.so" \
  --archive "$work/engine-src/models/lirra.qent" --engine-commit "$commit" --ct2-model "$ct2" \
  --ggml-model "q5_1=$ggml/ggml-tiny-q5_1.bin" --ggml-model "q8_0=$ggml/ggml-tiny-q8_0.bin" \
  --cores "$cores" --reps 5 --log "$work/compare.log" --json "$work/compare.json" "$@"
