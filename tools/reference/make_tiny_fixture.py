#!/usr/bin/env python3
"""Makes tests/fixtures/parakeet-tiny: a tiny random-weight Parakeet TDT checkpoint made by NeMo,
its state dict dumped plainly, three espeak-ng clips and NeMo's golden outputs for each.

With --variant bias it makes tests/fixtures/parakeet-tiny-bias instead: the same model with
xscaling and the conformer biases switched on (both off in v3), state dict and one clip's golden
outputs only, so the runtime's code for those switches is checked too.

Run with the NeMo venv:  /work/venvs/nemo/bin/python tools/reference/make_tiny_fixture.py
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import wave
from dataclasses import dataclass, replace

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import corpus  # noqa: E402
import golden  # noqa: E402
from parakeet_config import TINY, build_config  # noqa: E402

SEED = 20261212
VOCAB_SIZE = 96
WINDOW = 240_000  # one 15 s window at 16 kHz
MAX_SYMBOLS = 10
# The tilt of the joint. A random encoder's output is nearly the same vector at every frame, so
# an untouched joint picks one token (or blank) everywhere. Centring the encoder projection on
# the clips' mean frame and scaling it up lets each frame pick its own token; the blank and
# duration biases then give a mix of tokens, blanks and every duration, 0 included.
ENCODER_PROJECTION_SCALE = 6.0
OUTPUT_SCALE = 3.0
BLANK_BIAS = 0.6
DURATION_BIAS = [0.0, 0.3, 0.3, 0.1, 0.0]
# Argmax ties closer than this would make the golden tokens depend on rounding.
MIN_MARGIN = 1e-3


@dataclass
class Variant:
    folder: str
    sizes: object
    clips: tuple
    keep_checkpoint: bool  # commit tiny.nemo (the v3 variant is the checkpoint reader's fixture)
    every_duration: bool  # require blanks and every duration over the clips
    extras: bool  # the padded window and the long recording


VARIANTS = {
    "v3": Variant("parakeet-tiny", TINY, tuple(corpus.CLIPS), True, True, True),
    "bias": Variant("parakeet-tiny-bias", replace(TINY, xscaling=True, use_bias=True), ("short",), False, False, False),
}


def train_tokenizer(out_dir: str) -> None:
    from nemo.collections.common.tokenizers.sentencepiece_tokenizer import create_spt_model

    text_file = os.path.join(out_dir, "text.txt")
    with open(text_file, "w") as f:
        f.write(corpus.TOKENIZER_TEXT)
    create_spt_model(
        data_file=text_file,
        vocab_size=VOCAB_SIZE,
        sample_size=-1,
        do_lower_case=True,
        tokenizer_type="bpe",
        output_dir=out_dir,
    )


def randomize(model, seed: int) -> None:
    """Moves the parameters NeMo initialises to constants (norm scales and shifts, batch-norm
    statistics, attention position biases) off their defaults, so a runtime that skips them fails."""
    g = torch.Generator().manual_seed(seed + 1)

    def rand_like(t, scale):
        return torch.randn(t.shape, generator=g) * scale

    with torch.no_grad():
        for name, t in model.state_dict().items():
            if not t.is_floating_point() or name.startswith("preprocessor."):
                continue
            if ".norm" in name or name.endswith("batch_norm.weight") or name.endswith("batch_norm.bias"):
                if name.endswith(".weight"):
                    t.copy_(1.0 + rand_like(t, 0.1))
                else:
                    t.copy_(rand_like(t, 0.1))
            elif name.endswith("running_mean"):
                t.copy_(rand_like(t, 0.1))
            elif name.endswith("running_var"):
                t.copy_(torch.rand(t.shape, generator=g) + 0.5)
            elif "pos_bias_" in name:
                t.copy_(rand_like(t, 0.1))
        for name, t in model.state_dict().items():
            if name.endswith("num_batches_tracked"):
                t.fill_(1000)


def tilt_joint(model, clips) -> None:
    encoders = [golden.mel_and_encoder(model, audio, len(audio))[2] for audio in clips]
    mean_frame = torch.from_numpy(np.concatenate(encoders, axis=1).mean(axis=1))
    joint = model.joint
    last = joint.joint_net[-1]
    blank = model.decoder.blank_idx
    with torch.no_grad():
        joint.enc.weight *= ENCODER_PROJECTION_SCALE
        joint.enc.bias.copy_(-(joint.enc.weight @ mean_frame))
        last.weight *= OUTPUT_SCALE
        last.bias[:blank] = 0.0
        last.bias[blank] = BLANK_BIAS
        last.bias[blank + 1 :] = torch.tensor(DURATION_BIAS)


def make_clip(text: str, path: str) -> np.ndarray:
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "raw.wav")
        subprocess.run(["espeak-ng", "-v", "en-us", "-s", "160", "-w", raw, text], check=True)
        # -D: no dither, whose random noise would make every run's clips differ.
        subprocess.run(["sox", "-D", raw, "-r", "16000", "-c", "1", "-b", "16", path], check=True)
    return read_wav(path)


def read_wav(path: str) -> np.ndarray:
    """16-bit PCM samples as float32 in [-1, 1), the way NeMo's audio loader reads them."""
    with wave.open(path, "rb") as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return pcm.astype(np.float32) / np.float32(32768.0)


def write_wav(path: str, samples: np.ndarray) -> None:
    pcm = np.clip(np.round(samples * 32768.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(pcm.tobytes())


def committed_speech(fixtures: str) -> dict:
    """The speech already committed under parakeet-tiny, by name: the clips and the pieces of the
    long recording. Reusing it keeps a rerun bit-exact even where espeak-ng or SoX differ."""
    folder = os.path.join(fixtures, VARIANTS["v3"].folder)
    speech = {}
    joined_json = os.path.join(folder, "longform", "joined.json")
    if os.path.exists(joined_json):
        import json

        with open(joined_json) as f:
            segments = json.load(f)["segments"]
        joined = read_wav(os.path.join(folder, "longform", "joined.wav"))
        for s in segments:
            speech[s["name"]] = joined[s["start"] : s["start"] + s["samples"]].copy()
    for name in corpus.CLIPS:
        path = os.path.join(folder, "clips", name + ".wav")
        if os.path.exists(path):
            speech[name] = read_wav(path)
    return speech


def build_decisive_model(work: str, clips, variant: Variant):
    """The first seed whose tilted joint decides every greedy step on the clips by a clear margin
    and, over the clips, emits blanks and tokens of every duration."""
    tok_dir = os.path.join(work, "tokenizer")
    os.makedirs(tok_dir)
    train_tokenizer(tok_dir)
    for seed in range(SEED, SEED + 40):
        model = build_model(tok_dir, seed, variant.sizes)
        tilt_joint(model, clips)
        durations = list(model.cfg.decoding.durations)
        margins, used, blanks = [], set(), 0
        for audio in clips:
            _, _, enc, enc_len = golden.mel_and_encoder(model, audio, len(audio))
            tokens, _, durs, _, steps, margin = golden.greedy_tdt(
                model, enc, enc_len, durations, MAX_SYMBOLS, record_steps=1 << 30
            )
            margins.append(margin)
            used.update(durs)
            blanks += len(steps) - len(tokens)
        varied = used == set(durations) and blanks > 0
        if min(margins) >= MIN_MARGIN and (varied or not variant.every_duration):
            print(f"seed {seed}: smallest argmax margin {min(margins):.4f}, {blanks} blank steps")
            return model
    raise RuntimeError("no seed gave clear argmax margins, every duration and blanks; retune the joint tilt")


def build_model(tok_dir: str, seed: int, sizes):
    from nemo.collections.asr.models import EncDecRNNTBPEModel

    torch.manual_seed(seed)
    model = EncDecRNNTBPEModel(cfg=build_config(sizes, tok_dir))
    model.eval()
    randomize(model, seed)
    return model


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--variant", choices=sorted(VARIANTS), default="v3")
    parser.add_argument("--output", help="default: tests/fixtures/<the variant's folder>")
    parser.add_argument("--new-speech", action="store_true", help="synthesise the clips again instead of reusing the committed ones")
    args = parser.parse_args()
    variant = VARIANTS[args.variant]
    fixtures = os.path.normpath(os.path.join(here, "..", "..", "tests", "fixtures"))
    out = args.output or os.path.join(fixtures, variant.folder)
    speech = {} if args.new_speech else committed_speech(fixtures)

    from nemo.collections.asr.models import EncDecRNNTBPEModel

    for sub in ("state", "clips", "golden", "longform"):
        shutil.rmtree(os.path.join(out, sub), ignore_errors=True)
    os.makedirs(out, exist_ok=True)

    os.makedirs(os.path.join(out, "clips"))
    clip_audio = {}
    for name in variant.clips:
        path = os.path.join(out, "clips", name + ".wav")
        if name in speech:
            write_wav(path, speech[name])
            clip_audio[name] = speech[name]
        else:
            clip_audio[name] = make_clip(corpus.CLIPS[name], path)
    with tempfile.TemporaryDirectory() as work:
        model = build_decisive_model(work, list(clip_audio.values()), variant)
        nemo_path = os.path.join(out if variant.keep_checkpoint else work, "tiny.nemo")
        model.save_to(nemo_path + ".tmp")
        os.replace(nemo_path + ".tmp", nemo_path)
        # Everything below runs on the checkpoint as saved, the file the C++ side reads.
        model = EncDecRNNTBPEModel.restore_from(nemo_path, map_location="cpu")
    model.eval()
    durations = list(model.cfg.decoding.durations)
    fields = golden.parakeet_config_fields(model, durations, MAX_SYMBOLS)
    golden.dump_state(model, os.path.join(out, "state"), fields)

    os.makedirs(os.path.join(out, "golden"))
    for name in variant.clips:
        text = corpus.CLIPS[name]
        audio = clip_audio[name]
        if not 2.0 <= len(audio) / 16000 <= 12.0:
            raise RuntimeError(f"clip {name} is {len(audio) / 16000:.2f} s long, outside 2-12 s")
        arrays, tokens, frames, durs = golden.golden_for_clip(
            model, audio, durations, MAX_SYMBOLS, WINDOW if variant.extras else None, MIN_MARGIN
        )
        index = golden.write_arrays(os.path.join(out, "golden", name), arrays)
        decoded = model.tokenizer.ids_to_text(tokens)
        golden.write_json(
            os.path.join(out, "golden", name + ".json"),
            {
                "clip": f"clips/{name}.wav",
                "spoken_text": text,
                "arrays": index,
                "tokens": tokens,
                "token_frames": frames,
                "token_durations": durs,
                "text": decoded,
            },
        )
        print(f"{name}: {len(audio) / 16000:.2f} s, {len(tokens)} tokens, durations {sorted(set(durs))}: {decoded!r}")

    if variant.extras:
        make_longform(model, out, {**speech, **clip_audio}, durations)


def make_longform(model, out: str, known_speech: dict, durations) -> None:
    """About 40 s of speech: the clips and a few more sentences joined with short pauses, with
    each piece's place and its tokens when decoded on its own."""
    folder = os.path.join(out, "longform")
    os.makedirs(folder)
    pause = np.zeros(8000, dtype=np.float32)  # 0.5 s
    pieces = []
    texts = dict(corpus.CLIPS)
    texts.update(corpus.EXTRA_SENTENCES)
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in texts.items():
            audio = known_speech.get(name)
            if audio is None:
                audio = make_clip(text, os.path.join(tmp, name + ".wav"))
            pieces.append((name, text, audio))
    samples = []
    segments = []
    position = 0
    for name, text, audio in pieces:
        samples += [audio, pause]
        _, _, enc, enc_len = golden.mel_and_encoder(model, audio, len(audio))
        tokens, frames, durs, _, _, _ = golden.greedy_tdt(model, enc, enc_len, durations, MAX_SYMBOLS)
        segments.append(
            {"name": name, "spoken_text": text, "start": position, "samples": len(audio), "tokens": tokens}
        )
        position += len(audio) + len(pause)
    joined = np.concatenate(samples)
    write_wav(os.path.join(folder, "joined.wav"), joined)
    golden.write_json(
        os.path.join(folder, "joined.json"),
        {"clip": "longform/joined.wav", "samples": int(len(joined)), "segments": segments},
    )
    print(f"longform: {len(joined) / 16000:.1f} s in {len(segments)} segments")


if __name__ == "__main__":
    main()
