#!/usr/bin/env python3
"""How well the app's confidence threshold separates dictations from noise, on the trained model.

    python3 tools/training/calibrate_confidence.py --model-set DIR --data DIR --quillo BUILD

The speech is the test split (new sentences, training voices); the non-speech is made here with
sox: silence with a little hiss, steady noise of three colours at several levels, coughs (short
bursts of shaped noise), breaths and key clicks. For each threshold it prints the share of
dictations passed (all of them, and those recognised exactly right) and the share of non-speech
refused (refused: text empty, or confidence under the threshold: the app types nothing then).
DIR (--model-set) is a set compiled by quillo-compile-model at the precision to judge.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import evaluate  # noqa: E402

THRESHOLDS = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]


def sox(args):
    subprocess.run(["sox"] + args, check=True, capture_output=True)


def non_speech(folder, rng):
    """Clips a push-to-talk key can catch without speech, 16 kHz mono."""
    clips = []
    fmt = ["-r", "16000", "-c", "1", "-b", "16"]

    def add(name, effects):
        path = os.path.join(folder, name + ".wav")
        sox(["-n"] + fmt + [path] + effects)
        clips.append(path)

    for i in range(5):
        add(f"silence{i}", ["synth", f"{rng.uniform(0.5, 3):.2f}", "whitenoise", "vol", f"{rng.uniform(0.0005, 0.003):.4f}"])
    for colour in ("whitenoise", "pinknoise", "brownnoise"):
        for i in range(5):
            add(f"{colour}{i}", ["synth", f"{rng.uniform(1, 4):.2f}", colour, "vol", f"{10 ** rng.uniform(-2.5, -0.5):.4f}"])
    for i in range(10):  # a cough: two or three bursts of band-limited noise, fast attack, slow decay
        bursts = []
        for b in range(rng.randint(1, 3)):
            part = os.path.join(folder, f"cough{i}-{b}.wav")
            sox(["-n"] + fmt + [part, "synth", f"{rng.uniform(0.15, 0.35):.2f}", "pinknoise",
                 "bandpass", str(rng.randint(300, 900)), "2q", "fade", "q", "0.01", "-0", f"{rng.uniform(0.1, 0.25):.2f}",
                 "vol", f"{rng.uniform(0.3, 0.9):.2f}", "pad", "0", f"{rng.uniform(0.1, 0.4):.2f}"])
            bursts.append(part)
        path = os.path.join(folder, f"cough{i}.wav")
        sox(bursts + [path, "pad", "0.3", "0.3"])
        clips.append(path)
    for i in range(5):  # a breath: slow swell of high-passed noise
        add(f"breath{i}", ["synth", f"{rng.uniform(0.6, 1.5):.2f}", "whitenoise", "highpass", "1500",
                           "fade", "h", "0.3", "-0", "0.4", "vol", f"{rng.uniform(0.05, 0.2):.2f}", "pad", "0.2", "0.2"])
    for i in range(5):  # key clicks
        parts = []
        for b in range(rng.randint(3, 8)):
            part = os.path.join(folder, f"click{i}-{b}.wav")
            sox(["-n"] + fmt + [part, "synth", "0.01", "whitenoise", "vol", f"{rng.uniform(0.2, 0.8):.2f}",
                 "pad", "0", f"{rng.uniform(0.05, 0.3):.2f}"])
            parts.append(part)
        path = os.path.join(folder, f"click{i}.wav")
        sox(parts + [path, "pad", "0.2", "0.2"])
        clips.append(path)
    return clips


def transcribe(build, folder, files):
    cmd = [os.path.join(build, "cli", "quillo-transcribe"), "--model", folder, "--json"] + files
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    rows = {json.loads(line)["file"]: json.loads(line) for line in out.splitlines()}
    return [rows[f] for f in files]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model-set", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--quillo", required=True)
    args = parser.parse_args(argv)

    rows = evaluate.read_manifest(os.path.join(args.data, "test.json"))
    speech = transcribe(args.quillo, args.model_set, [r["audio_filepath"] for r in rows])
    right = [evaluate.normalise(s["text"]) == evaluate.normalise(r["text"]) for s, r in zip(speech, rows)]
    with tempfile.TemporaryDirectory() as tmp:
        noise = transcribe(args.quillo, args.model_set, non_speech(tmp, random.Random(7)))
    print(f"{len(speech)} dictations ({sum(right)} heard exactly right), {len(noise)} non-speech clips")
    print(f"{'threshold':>9} {'dictations passed %':>20} {'right ones passed %':>20} {'non-speech refused %':>21}")
    for t in THRESHOLDS:
        passed = [s["confidence"] >= t and s["text"].strip() != "" for s in speech]
        refused = [n["confidence"] < t or n["text"].strip() == "" for n in noise]
        right_passed = sum(p for p, r in zip(passed, right) if r) / max(1, sum(right))
        print(f"{t:9.1f} {100 * sum(passed) / len(passed):20.1f} {100 * right_passed:20.1f} {100 * sum(refused) / len(refused):21.1f}")
    heard = [(os.path.basename(n["file"]), n["text"], round(n["confidence"], 2)) for n in noise if n["text"].strip()]
    print("non-speech that produced text:", heard)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
