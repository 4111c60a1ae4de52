#!/usr/bin/env bash
# Recreates the NeMo reference environment (developer tooling only; the product and CI never use
# it): a Python 3.11 virtual environment with CPU torch 2.13.0, NeMo 3.0.0's ASR collection and
# ONNX Runtime for the benchmark. The clip generator also needs espeak-ng and sox from Debian.
set -euo pipefail

venv="${1:-/work/venvs/nemo}"
python="${PYTHON:-python3.11}"

if ! command -v "$python" >/dev/null; then
    echo "setup_venv.sh: $python not found; set PYTHON to a Python 3.11 interpreter" >&2
    exit 1
fi
for tool in espeak-ng sox; do
    command -v "$tool" >/dev/null || echo "setup_venv.sh: warning: $tool is missing (apt-get install $tool)" >&2
done

"$python" -m venv "$venv"
"$venv/bin/pip" install --upgrade pip
# torch 2.13.0 by its plain name: pip takes the CPU build this machine keeps on disk. TORCH_INDEX
# names another index (e.g. the CPU wheel index elsewhere) where that file is not present.
torch_index="${TORCH_INDEX-}"
"$venv/bin/pip" install torch==2.13.0 ${torch_index:+--index-url "$torch_index"}
"$venv/bin/pip" install "nemo_toolkit[asr]==3.0.0" onnxruntime
"$venv/bin/python" -c "import nemo, torch, onnxruntime; print('nemo', nemo.__version__, 'torch', torch.__version__, 'onnxruntime', onnxruntime.__version__)"
