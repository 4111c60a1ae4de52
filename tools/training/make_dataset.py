#!/usr/bin/env python3
"""Synthesises the speech the model is trained and tested on.

    python3 tools/training/make_dataset.py --out DIR [--train 24000] [--test 300] [--heldout 200]

Every utterance is a sentence from sentences.py spoken by one of the English voices Debian ships
(espeak-ng's voices with any of its variants, flite's, festival's) and then changed with sox the
way real recordings differ: tempo 0.9-1.1, pitch, gain, a little noise, some room reverb, and
silence before and after. Each utterance is decided by (seed, split, index) alone, so the data
set is the same on every machine and a run that stops goes on where it was: files already
written are kept.

Splits, each with a NeMo manifest (one JSON object a line: audio_filepath, duration, text, voice):
  train    sentences from the training seed, every voice but the held-out family;
  test     new sentences (a seed the training never used, minus any sentence the training has),
           spoken by the training voices;
  heldout  new sentences spoken by the held-out voice family only.
Plain Python with the Debian packages espeak-ng, flite, festival (+ festvox voices) and sox.
"""

import argparse
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import wave
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sentences  # noqa: E402

TRAIN_SENTENCE_SEED = 1
TEST_SENTENCE_SEED = 2
HELDOUT_SENTENCE_SEED = 3
SAMPLE_RATE = 16000
HELDOUT_FAMILY = "flite:rms"

ESPEAK_VOICES = ["en", "en-us", "en-gb-scotland", "en-gb-x-gbclan", "en-gb-x-rp", "en-gb-x-gbcwmd",
                 "en-029", "en-us-nyc"]
FLITE_VOICES = ["kal16", "awb", "rms", "slt"]
FESTIVAL_VOICES = ["kal_diphone", "ked_diphone", "cmu_us_slt_arctic_hts"]
# How often each engine speaks: espeak-ng is fast and has the most voices.
ENGINE_WEIGHTS = {"espeak": 0.6, "flite": 0.25, "festival": 0.15}


def espeak_variants():
    out = subprocess.run(["espeak-ng", "--version"], capture_output=True, text=True, check=True).stdout
    match = re.search(r"Data at:\s*(\S+)", out)
    folder = os.path.join(match.group(1) if match else "/usr/lib/x86_64-linux-gnu/espeak-ng-data", "voices", "!v")
    return sorted(f for f in os.listdir(folder) if " " not in f)


def families():
    """Every voice family: an espeak-ng accent (with all its variants), a flite voice, a festival voice."""
    return ([f"espeak:{v}" for v in ESPEAK_VOICES] + [f"flite:{v}" for v in FLITE_VOICES]
            + [f"festival:{v}" for v in FESTIVAL_VOICES])


class Voice:
    def __init__(self, family, variant, speed, pitch):
        self.family, self.variant, self.speed, self.pitch = family, variant, speed, pitch

    @property
    def name(self):
        return self.family + (f"+{self.variant}" if self.variant else "")

    def speak(self, text, path):
        engine, voice = self.family.split(":")
        if engine == "espeak":
            spec = voice + (f"+{self.variant}" if self.variant else "")
            cmd = ["espeak-ng", "-v", spec, "-s", str(self.speed), "-p", str(self.pitch), "-w", path, text]
            subprocess.run(cmd, check=True, capture_output=True)
        elif engine == "flite":
            subprocess.run(["flite", "-voice", voice, "-t", text, "-o", path], check=True, capture_output=True)
        else:
            subprocess.run(["text2wave", "-eval", f"(voice_{voice})", "-o", path], input=text.encode(),
                           check=True, capture_output=True)


def choose_voice(rng, allowed, variants):
    engines = [e for e in ENGINE_WEIGHTS if any(f.startswith(e + ":") for f in allowed)]
    engine = rng.choices(engines, [ENGINE_WEIGHTS[e] for e in engines])[0]
    family = rng.choice([f for f in allowed if f.startswith(engine + ":")])
    variant = rng.choice([None] + variants) if engine == "espeak" else None
    return Voice(family, variant, rng.randint(135, 195), rng.randint(30, 70))


def augment(rng, raw, out):
    """Resamples to 16 kHz mono and changes the recording as a room, a microphone and a speaker would."""
    effects = ["tempo", f"{rng.uniform(0.9, 1.1):.3f}", "pitch", str(rng.randint(-150, 150))]
    if rng.random() < 0.4:
        effects += ["reverb", str(rng.randint(10, 50)), "50", str(rng.randint(20, 80))]
    effects += ["pad", f"{rng.uniform(0.05, 0.5):.2f}", f"{rng.uniform(0.1, 0.5):.2f}"]
    effects += ["norm", f"{rng.uniform(-18, -2):.1f}"]
    clean = out + ".clean.wav"
    subprocess.run(["sox", raw, "-r", str(SAMPLE_RATE), "-c", "1", "-b", "16", clean] + effects,
                   check=True, capture_output=True)
    if rng.random() < 0.6:
        colour = rng.choice(["whitenoise", "pinknoise", "brownnoise"])
        level = 10 ** (rng.uniform(-50, -25) / 20)
        noise = ["sox", "-n", "-r", str(SAMPLE_RATE), "-c", "1", "-b", "16", "-p", "synth",
                 f"{wav_seconds(clean):.3f}", colour, "vol", f"{level:.5f}"]
        subprocess.run(["sox", "-m", clean, "|" + " ".join(noise), "-b", "16", out],
                       check=True, capture_output=True)
        os.remove(clean)
    else:
        os.replace(clean, out)


def wav_seconds(path):
    with wave.open(path) as w:
        return w.getnframes() / w.getframerate()


def plan(split, index, seed, allowed, variants):
    """The voice and the augmentation's random source of one utterance: decided by its place alone."""
    rng = random.Random(f"{seed}:{split}:{index}")
    return choose_voice(rng, allowed, variants), rng


def festival_batch(jobs, raw_folder):
    """Speaks many sentences in one festival process: starting festival costs more than a sentence."""
    voice = jobs[0][1].family.split(":")[1]
    lines = [f"(voice_{voice})"]
    for index, _, text in jobs:
        quoted = text.replace("\\", "").replace('"', "")
        lines.append(f'(utt.save.wave (utt.synth (Utterance Text "{quoted}")) "{raw_folder}/{index:06d}.wav" \'riff)')
    script = os.path.join(raw_folder, f"{jobs[0][0]:06d}.scm")
    with open(script, "w") as f:
        f.write("\n".join(lines) + "\n")
    subprocess.run(["festival", "-b", script], check=True, capture_output=True)


def make_one(job):
    index, voice, rng, text, folder, raw_folder = job
    path = os.path.join(folder, f"{index:06d}.wav")
    if not os.path.exists(path):
        with tempfile.TemporaryDirectory() as tmp:
            raw = os.path.join(raw_folder, f"{index:06d}.wav")
            if not os.path.exists(raw):
                raw = os.path.join(tmp, "raw.wav")
                voice.speak(text, raw)
            partial = path + ".part.wav"
            augment(rng, raw, partial)
            os.replace(partial, path)  # a file under its final name is always whole
    return {"audio_filepath": os.path.abspath(path), "duration": round(wav_seconds(path), 3),
            "text": text, "voice": voice.name}


def unique_sentences(seed, count, exclude=frozenset()):
    generator = sentences.Generator(seed)
    seen, out = set(exclude), []
    while len(out) < count:
        s = generator.sentence()
        if s not in seen:
            seen.add(s)
            out.append(s)
    return out


def write_split(out_dir, split, texts, seed, allowed, variants, workers):
    folder = os.path.join(out_dir, split)
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory() as raw_folder:
        jobs = []
        festival = {}
        for i, text in enumerate(texts):
            voice, rng = plan(split, i, seed, allowed, variants)
            jobs.append((i, voice, rng, text, folder, raw_folder))
            if voice.family.startswith("festival:") and not os.path.exists(os.path.join(folder, f"{i:06d}.wav")):
                festival.setdefault(voice.family, []).append((i, voice, text))
        batches = [group[k:k + 200] for group in festival.values() for k in range(0, len(group), 200)]
        rows = []
        with ThreadPoolExecutor(workers) as pool:
            list(pool.map(lambda batch: festival_batch(batch, raw_folder), batches))
            for n, row in enumerate(pool.map(make_one, jobs), 1):
                rows.append(row)
                if n % 1000 == 0:
                    print(f"{split}: {n}/{len(jobs)}", flush=True)
    manifest = os.path.join(out_dir, f"{split}.json")
    with open(manifest + ".part", "w") as f:
        for row in rows:
            f.write(json.dumps(row) + "\n")
    os.replace(manifest + ".part", manifest)
    hours = sum(r["duration"] for r in rows) / 3600
    print(f"{split}: {len(rows)} utterances, {hours:.2f} h -> {manifest}", flush=True)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--seed", type=int, default=20261213, help="decides voices and augmentation")
    parser.add_argument("--train", type=int, default=24000)
    parser.add_argument("--test", type=int, default=300)
    parser.add_argument("--heldout", type=int, default=200)
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args(argv)

    variants = espeak_variants()
    seen_families = [f for f in families() if f != HELDOUT_FAMILY]
    train = unique_sentences(TRAIN_SENTENCE_SEED, args.train)
    test = unique_sentences(TEST_SENTENCE_SEED, args.test, exclude=frozenset(train))
    heldout = unique_sentences(HELDOUT_SENTENCE_SEED, args.heldout, exclude=frozenset(train) | frozenset(test))
    # The test splits first: they are small, and a run can be judged while training data grows.
    write_split(args.out, "test", test, args.seed, seen_families, variants, args.workers)
    write_split(args.out, "heldout", heldout, args.seed, [HELDOUT_FAMILY], variants, args.workers)
    write_split(args.out, "train", train, args.seed, seen_families, variants, args.workers)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
