#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short while on seeds: the
# checkpoint reader (whole .nemo files and each inner format, from the tiny NeMo fixture), the
# compiled-model header parser, the tokenizer (model files and the text it encodes), the audio
# file conversions (WAV, FLAC, Ogg), the cloud's JSON
# answers, the update feed and the settings file. QUILLO_FUZZ_SECONDS sets the time per target
# (default 30: seven targets, three and a half minutes).
# Findings are written to build/fuzz/findings/ and fail the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
seconds=${QUILLO_FUZZ_SECONDS:-30}
fixture="$root/tests/fixtures/parakeet-tiny/tiny.nemo"

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLO_FUZZ=ON -DQUILLO_BUILD_TESTS=OFF -DQUILLO_BUILD_APP=OFF -DQUILLO_BUILD_BENCH=OFF >/dev/null
targets=(checkpoint compiled_header tokenizer audio cloud_answer appcast settings)
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]/#/quillo_fuzz_}"

seeds="$build/seeds"
rm -rf "$seeds" "$build/findings"
for corpus in checkpoint compiled-header tokenizer audio cloud-answer appcast settings; do
  mkdir -p "$seeds/$corpus" "$build/corpus/$corpus"
done
mkdir -p "$build/findings"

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
  for network in preprocessor encoder decoder joint; do
    cp "$build/seed-set/$network/header.bin" "$seeds/compiled-header/$network.bin"
  done
  rm -rf "$build/seed-set"
fi

# Tokenizer seeds: the tiny model's tokenizer and the two encoding fixtures' ones.
cp "$seeds"/checkpoint/*tokenizer.model "$seeds/tokenizer/tiny.model"
cp "$root/tests/fixtures/tokenizer-pieces/tokenizer.model" "$seeds/tokenizer/pieces.model"
cp "$root/tests/fixtures/tokenizer-encoding/unigram.model" "$seeds/tokenizer/unigram.model"

run() {
  local target=$1 corpus=$2 max_len=$3
  echo "fuzzing $target for ${seconds}s"
  (cd "$build/findings" && "$build/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" \
    -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 "$build/corpus/$corpus" "$seeds/$corpus")
}
# Audio seeds: a fifth of a second of a fixture clip in each container the readers meet.
clip="$root/tests/fixtures/parakeet-tiny/clips/short.wav"
sox "$clip" -b 16 "$seeds/audio/clip.wav" trim 0 0.2
sox "$clip" -b 8 -c 2 -r 8000 "$seeds/audio/stereo-8bit.wav" trim 0 0.2
sox "$clip" -e floating-point -b 32 "$seeds/audio/float.wav" trim 0 0.2
sox "$clip" "$seeds/audio/clip.flac" trim 0 0.2
sox "$clip" "$seeds/audio/clip.ogg" trim 0 0.2

# Answer, feed and settings seeds: the shapes the real services and a stored file have.
printf '%s' '{"text":" Hello","segments":[{"text":" Hello","no_speech_prob":0.1,"avg_logprob":-0.2}]}' \
  >"$seeds/cloud-answer/transcription.json"
printf '%s' '{"choices":[{"message":{"role":"assistant","content":"Hello."}}]}' \
  >"$seeds/cloud-answer/chat.json"
printf '%s' '{"error":{"message":"Invalid API key","type":"invalid_request_error"}}' \
  >"$seeds/cloud-answer/error.json"
cat >"$seeds/appcast/feed.xml" <<'XML'
<?xml version="1.0"?><rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><item><title>Quillo 1.2.0</title><enclosure url="https://example.org/quillo-1.2.0.tar.gz" sparkle:version="1.2.0"/></item><item><title>Quillo 1.10</title><sparkle:version>1.10</sparkle:version><link>https://example.org/1.10</link></item></channel></rss>
XML
cat >"$seeds/settings/Quillo.conf" <<'INI'
[General]
enable_formatting=true
mute_system_audio=false
use_notch_mode=true
hotkey_key_code=61
vocabulary=Quillo, PulseAudio, "a, b"
update_feed_url=https://example.org/appcast.xml
INI

run quillo_fuzz_checkpoint checkpoint 1600000
run quillo_fuzz_compiled_header compiled-header 65536
run quillo_fuzz_tokenizer tokenizer 400000
run quillo_fuzz_audio audio 65536
run quillo_fuzz_cloud_answer cloud-answer 16384
run quillo_fuzz_appcast appcast 16384
run quillo_fuzz_settings settings 8192
