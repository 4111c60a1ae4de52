#!/usr/bin/env python3
"""Writes tests/fixtures/parakeet-trained: the trained model, clips of new sentences and what they say.

    /work/venvs/nemo/bin/python tools/training/make_fixture.py --model WORK/model.nemo \
        --data DIR --quillo BUILD [--out tests/fixtures/parakeet-trained]

The clips are sentences from a seed neither training nor the test sets used, spoken by
espeak-ng voices that training heard (without the training's augmentation, as a clean
recording), kept when NeMo and Quillo at this CPU's default precision both write exactly the
sentence: the tests assert that text. It also finds the boosting case: a sentence with a name
the model never heard, which it writes wrong until the name is boosted. It prints how many
candidates each system got right, so the choice is on record.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import evaluate  # noqa: E402
import sentences  # noqa: E402

FIXTURE_SENTENCE_SEED = 4
CLIPS = 5
VOICES = ["en-us", "en", "en-gb-x-rp", "en-us+f3", "en-029+m3", "en-gb-scotland+f2", "en-us-nyc+m1"]
# Names the training sentences never have, in a sentence the model otherwise knows well.
BOOST_NAMES = ["Zoltan", "Siobhan", "Bartholomew", "Gwendolyn", "Ingrid", "Rupert", "Ignatius",
               "Marguerite", "Cornelius", "Leopold", "Quillo", "Wojciech"]
BOOST_TEMPLATE = "Please send the report to {} before Friday."


def speak(text, voice, path):
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "raw.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-w", raw, text], check=True, capture_output=True)
        subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", path, "pad", "0.2", "0.3"],
                       check=True, capture_output=True)


def compile_set(build, model, folder, precision=None):
    cmd = [os.path.join(build, "cli", "quillo-compile-model"), "--output", folder, model]
    if precision:
        cmd[1:1] = ["--precision", precision]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return out.stderr.splitlines()[0] if out.stderr else ""


def quillo_text(build, folder, clip, boost=None):
    cmd = [os.path.join(build, "cli", "quillo-transcribe"), "--model", folder]
    if boost:
        cmd += ["--boost", boost]
    return subprocess.run(cmd + [clip], check=True, capture_output=True, text=True).stdout.rstrip("\n")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--quillo", required=True)
    parser.add_argument("--out", default=os.path.join(HERE, "..", "..", "tests", "fixtures", "parakeet-trained"))
    parser.add_argument("--candidates", type=int, default=20)
    args = parser.parse_args(argv)

    heard_before = set()
    for split in ("train", "test", "heldout"):
        heard_before |= {r["text"] for r in evaluate.read_manifest(os.path.join(args.data, f"{split}.json"))}
    candidates = sentences_for_fixture(heard_before, args.candidates)

    work = tempfile.mkdtemp(prefix="quillo-fixture-")
    try:
        default_set = os.path.join(work, "default")
        print(compile_set(args.quillo, args.model, default_set))
        clips = []
        for i, text in enumerate(candidates):
            path = os.path.join(work, f"clip{i:02d}.wav")
            speak(text, VOICES[i % len(VOICES)], path)
            clips.append(path)
        nemo = evaluate.nemo_transcribe(args.model, clips)
        quillo = [quillo_text(args.quillo, default_set, c) for c in clips]
        right = [i for i in range(len(clips)) if nemo[i]["text"] == candidates[i] == quillo[i]]
        print(f"NeMo exact on {sum(n['text'] == t for n, t in zip(nemo, candidates))}/{len(clips)}, "
              f"Quillo default exact on {sum(q == t for q, t in zip(quillo, candidates))}/{len(clips)}, both on {len(right)}")
        for i in range(len(clips)):
            print(f"  {'ok ' if i in right else 'MISS'} {VOICES[i % len(VOICES)]:18} {candidates[i]!r} NeMo {nemo[i]['text']!r} Quillo {quillo[i]!r}")
        if len(right) < CLIPS:
            print("not enough clips heard right: train longer", file=sys.stderr)
            return 1

        os.makedirs(os.path.join(args.out, "clips"), exist_ok=True)
        expected = {"clips": {}}
        for n, i in enumerate(right[:CLIPS]):
            name = f"sentence{n + 1}"
            shutil.copy(clips[i], os.path.join(args.out, "clips", name + ".wav"))
            expected["clips"][name] = candidates[i]
        expected["dictation"] = "sentence1"

        boosting = None
        for name in BOOST_NAMES:
            text = BOOST_TEMPLATE.format(name)
            clip = os.path.join(args.out, "clips", "boosting.wav")
            speak(text, "en-us", clip)
            plain = quillo_text(args.quillo, default_set, clip)
            boosted = quillo_text(args.quillo, default_set, clip, boost=name)
            print(f"  boost {name}: plain {plain!r} boosted {boosted!r}")
            if plain != text and boosted == text:
                boosting = {"clip": "boosting", "term": name, "unboosted": plain, "boosted": boosted}
                break
        if boosting is None:
            os.remove(os.path.join(args.out, "clips", "boosting.wav"))
            print("no name that boosting mends: the boosting test has no case", file=sys.stderr)
            return 1
        expected["boosting"] = boosting
        with open(os.path.join(args.out, "expected.json"), "w") as f:
            json.dump(expected, f, indent=2)
            f.write("\n")
        shutil.copy(args.model, os.path.join(args.out, "model.nemo"))
        print(f"wrote {args.out}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


def sentences_for_fixture(exclude, count):
    """New sentences of dictation length (6 to 12 words)."""
    generator = sentences.Generator(FIXTURE_SENTENCE_SEED)
    out = []
    while len(out) < count:
        s = generator.sentence()
        if s not in exclude and s not in out and 6 <= len(s.split()) <= 12:
            out.append(s)
    return out


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
