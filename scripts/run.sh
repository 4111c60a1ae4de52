#!/usr/bin/env bash
# Installs what is missing, builds Quillo (optimised) and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUILLO_BUILD_TESTS=OFF -DQUILLO_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build/release" --parallel "$(nproc)"
exec "$root/build/release/app/quillo" "$@"
