#!/usr/bin/env python3
"""Word error rates of a trained model: NeMo's own transcribe() and Quillo at every precision.

    /work/venvs/nemo/bin/python tools/training/evaluate.py --model WORK/model.nemo --data DIR \
        [--quillo BUILD] [--precisions fp32 bf16 int8] [--boost-file FILE] [--json OUT]

For each test split of DIR (test: new sentences, training voices; heldout: new sentences, the
voice family training never heard) it prints the WER of NeMo and of each Quillo precision, and
for Quillo the share of utterances whose tokens equal NeMo's and the token edit rate against
NeMo. WER is counted on words compared without case and punctuation (the usual figure); the
"cased" column counts capitals and punctuation as part of the word. --boost-file runs Quillo
again with those vocabulary terms boosted. BUILD is a Quillo build folder holding
cli/quillo-compile-model and cli/quillo-transcribe.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

SPLITS = ("test", "heldout")


def normalise(text, cased=False):
    if cased:
        return text.split()
    text = text.lower()
    return re.sub(r"[^a-z0-9' ]+", " ", text).split()


def edit_distance(a, b):
    previous = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        current = [i]
        for j, y in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (x != y)))
        previous = current
    return previous[-1]


def wer(references, hypotheses, cased=False):
    errors = words = 0
    for ref, hyp in zip(references, hypotheses):
        r, h = normalise(ref, cased), normalise(hyp, cased)
        errors += edit_distance(r, h)
        words += len(r)
    return 100.0 * errors / max(1, words)


def read_manifest(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def nemo_transcribe(model_path, files):
    from nemo.collections.asr.models import ASRModel

    model = ASRModel.restore_from(model_path, map_location="cpu")
    model.eval()
    out = model.transcribe(files, batch_size=1, return_hypotheses=True, verbose=False)
    hyps = out[0] if isinstance(out, tuple) else out
    return [{"text": h.text, "tokens": [int(t) for t in h.y_sequence]} for h in hyps]


def quillo_compile(build, model_path, precision, folder):
    subprocess.run([os.path.join(build, "cli", "quillo-compile-model"), "--precision", precision,
                    "--output", folder, model_path], check=True, capture_output=True)


def quillo_transcribe(build, folder, files, boost_file=None):
    cmd = [os.path.join(build, "cli", "quillo-transcribe"), "--model", folder, "--json"]
    if boost_file:
        cmd += ["--boost-file", boost_file]
    out = subprocess.run(cmd + files, check=True, capture_output=True, text=True).stdout
    rows = {}
    for line in out.splitlines():
        row = json.loads(line)
        rows[row["file"]] = {"text": row["text"],
                             "tokens": [t["tokenId"] for t in row.get("tokenTimings") or []]}
    return [rows[f] for f in files]


def false_boosts(references, hypotheses, terms):
    """Boosted terms the recogniser wrote where the speaker never said them."""
    wanted = {w for t in terms for w in normalise(t)}
    count = 0
    for ref, hyp in zip(references, hypotheses):
        said = set(normalise(ref))
        count += sum(1 for w in normalise(hyp) if w in wanted and w not in said)
    return count


def agreement(reference, other):
    same = sum(a["tokens"] == b["tokens"] for a, b in zip(reference, other))
    edits = sum(edit_distance(a["tokens"], b["tokens"]) for a, b in zip(reference, other))
    total = sum(len(a["tokens"]) for a in reference)
    return 100.0 * same / len(reference), 100.0 * edits / max(1, total)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--quillo", help="a Quillo build folder")
    parser.add_argument("--precisions", nargs="+", default=["fp32", "bf16", "int8"])
    parser.add_argument("--boost-file")
    parser.add_argument("--json", help="write every hypothesis here")
    args = parser.parse_args(argv)

    terms = []
    if args.boost_file:
        with open(args.boost_file) as f:
            terms = [line.strip() for line in f if line.strip()]
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        sets = {}
        if args.quillo:
            for p in args.precisions:
                sets[p] = os.path.join(tmp, p)
                quillo_compile(args.quillo, args.model, p, sets[p])
        print(f"{'split':8} {'system':22} {'WER %':>7} {'cased %':>8} {'same tokens %':>14} {'token edits %':>14}")
        for split in SPLITS:
            manifest = os.path.join(args.data, f"{split}.json")
            if not os.path.exists(manifest):
                continue
            rows = read_manifest(manifest)
            files = [r["audio_filepath"] for r in rows]
            refs = [r["text"] for r in rows]
            systems = {"NeMo": nemo_transcribe(args.model, files)}
            for p, folder in sets.items():
                systems[f"Quillo {p}"] = quillo_transcribe(args.quillo, folder, files)
                if args.boost_file:
                    systems[f"Quillo {p} +boost"] = quillo_transcribe(args.quillo, folder, files, args.boost_file)
            for name, hyps in systems.items():
                texts = [h["text"] for h in hyps]
                line = f"{split:8} {name:22} {wer(refs, texts):7.2f} {wer(refs, texts, cased=True):8.2f}"
                if name != "NeMo":
                    same, edits = agreement(systems["NeMo"], hyps)
                    line += f" {same:14.1f} {edits:14.2f}"
                if name.endswith("+boost"):
                    line += f"  false boosts: {false_boosts(refs, texts, terms)}"
                print(line, flush=True)
            results[split] = {"references": refs, "files": files, "systems": systems}
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
