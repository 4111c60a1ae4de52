#!/usr/bin/env bash
# Installs what the training tools need (developer tooling only; the product and CI never use
# it): the Debian voices and sox for make_dataset.py, and the NeMo environment of
# tools/reference for train.py and evaluate.py (default /work/venvs/nemo).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
packages=(espeak-ng flite festival festvox-kallpc16k festvox-kdlpc16k festvox-us-slt-hts sox)
missing=()
for pkg in "${packages[@]}"; do
    [[ $(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true) == "install ok installed" ]] || missing+=("$pkg")
done
if ((${#missing[@]})); then
    sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
venv="${1:-/work/venvs/nemo}"
[[ -x "$venv/bin/python" ]] || "$here/../reference/setup_venv.sh" "$venv"
