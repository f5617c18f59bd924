#!/usr/bin/env bash
# Makes the venv that runs the neural voices and the outside yardstick (whisper), beside
# Debian's /usr/bin/python3, which runs the rest of the toolkit. The venv sees Debian's
# torch, numpy and scipy through a .pth file, and its own packages are held to Debian's
# numpy (Debian's torch is built against numpy 1.x).
#   bash training/scripts/setup-venv.sh [VENV]      (default $LIRRA_VENV or /work/venv)
set -euo pipefail
venv=${1:-${LIRRA_VENV:-/work/venv}}
[ -x "$venv/bin/python" ] || python3 -m venv --system-site-packages "$venv"
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
echo /usr/lib/python3/dist-packages > "$site/debian-dist-packages.pth"
numpy=$(/usr/bin/python3 -c 'import numpy; print(numpy.__version__)')
constraints=$(mktemp)
echo "numpy==$numpy" > "$constraints"
"$venv/bin/pip" install -c "$constraints" piper-tts onnxruntime pyroomacoustics soundfile "transformers==4.40.2"
rm -f "$constraints"
"$venv/bin/python" -c 'import torch, numpy, onnxruntime, piper, pyroomacoustics, transformers; print("venv ready:", torch.__version__, numpy.__version__)'
