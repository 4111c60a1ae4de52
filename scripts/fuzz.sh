#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short while on seeds made from
# the tiny NeMo fixture: the checkpoint reader (whole .nemo files and each inner format) and
# the compiled-model header parser. QUILLO_FUZZ_SECONDS sets the time per target (default 45).
# Findings are written to build/fuzz/findings/ and fail the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
seconds=${QUILLO_FUZZ_SECONDS:-45}
fixture="$root/tests/fixtures/parakeet-tiny/tiny.nemo"

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLO_FUZZ=ON -DQUILLO_BUILD_TESTS=OFF -DQUILLO_BUILD_APP=OFF -DQUILLO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target quillo_fuzz_checkpoint quillo_fuzz_compiled_header

seeds="$build/seeds"
rm -rf "$seeds" "$build/findings"
mkdir -p "$seeds/checkpoint" "$seeds/compiled-header" "$build/findings" "$build/corpus/checkpoint" \
  "$build/corpus/compiled-header"

# Checkpoint seeds: the archive itself and each member the inner readers parse.
python3 - "$fixture" "$seeds/checkpoint" <<'PY'
import io, sys, tarfile, zipfile, shutil
fixture, out = sys.argv[1], sys.argv[2]
shutil.copy(fixture, f"{out}/tiny.nemo")
with tarfile.open(fixture) as archive:
    for member in archive.getmembers():
        if member.name.endswith(("model_config.yaml", "tokenizer.model")):
            open(f"{out}/{member.name.rsplit('/', 1)[-1]}", "wb").write(archive.extractfile(member).read())
        if member.name.endswith("model_weights.ckpt"):
            weights = archive.extractfile(member).read()
            open(f"{out}/model_weights.ckpt", "wb").write(weights)
            with zipfile.ZipFile(io.BytesIO(weights)) as z:
                pickle = next(n for n in z.namelist() if n.endswith("data.pkl"))
                open(f"{out}/data.pkl", "wb").write(z.read(pickle))
PY

# Header seeds: the four headers of the compiled fixture (made by the test build's compiler).
compiler="$root/build/test/cli/quillo-compile-model"
if [[ -x "$compiler" ]]; then
  "$compiler" --output "$build/seed-set" "$fixture" >/dev/null
  for folder in "$build"/seed-set/*.mlmodelc; do
    cp "$folder/coremldata.bin" "$seeds/compiled-header/$(basename "$folder" .mlmodelc).bin"
  done
  rm -rf "$build/seed-set"
fi

run() {
  local target=$1 corpus=$2 max_len=$3
  echo "fuzzing $target for ${seconds}s"
  (cd "$build/findings" && "$build/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" \
    -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 "$build/corpus/$corpus" "$seeds/$corpus")
}
run quillo_fuzz_checkpoint checkpoint 1600000
run quillo_fuzz_compiled_header compiled-header 65536
