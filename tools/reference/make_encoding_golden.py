#!/usr/bin/env python3
"""Writes tests/fixtures/tokenizer-encoding: a small unigram SentencePiece tokenizer and the ids the
`sentencepiece` package gives for a table of tricky vocabulary terms, encoded with the tiny
fixture model's tokenizer (BPE, nmt_nfkc_cf, extra whitespace kept), the piece fixture's tokenizer
(BPE, nmt_nfkc, byte fallback, user-defined and control pieces) and that unigram tokenizer
(identity normalisation, user-defined pieces).

SentencePiece's trainer shuffles its input, so every run trains a slightly different unigram
tokenizer: the script always writes the tokenizer and the ids together.

Run with any venv holding sentencepiece 0.2.x, e.g.:
    /work/venvs/nemo/bin/python tools/reference/make_encoding_golden.py
"""

import json
import os
import sys
import tarfile
import tempfile

import sentencepiece as spm

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import corpus  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
OUT = os.path.join(FIXTURES, "tokenizer-encoding")

TERMS = [
    "",
    "   ",
    "the",
    "Quillo",
    "quillo",
    "Quillo's QuilloQuillo",
    "theQuillothe",
    "C++ developer",
    "Kubernetes",
    "PostgreSQL",
    "GPT-4o",
    "COVID-19",
    "e-mail",
    "O'Brien",
    "AT&T",
    "I/O",
    "3.14",
    "2026",
    "$100",
    "Zoë Saldaña",
    "naïve café",
    "Ångström",
    "Dvořák",
    "straße",
    "ΣΊΣΥΦΟΣ",
    "ﬁnance",
    "①②③",
    "Ｆｕｌｌｗｉｄｔｈ",
    "東京タワー",
    "🚀 launch",
    "New York City",
    "  leading and trailing  ",
    "double  space",
    "tab\tand\nnewline",
    "co\u00adoperate",
    "zero\u200bwidth",
    "a\ufffdb",
    "supercalifragilisticexpialidocious",
    "thethethethethe",
    "x",
]


def train_unigram(folder: str) -> str:
    text = os.path.join(folder, "text.txt")
    with open(text, "w") as f:
        f.write(corpus.TOKENIZER_TEXT)
    prefix = os.path.join(folder, "tokenizer")
    spm.SentencePieceTrainer.train(
        input=text,
        model_prefix=prefix,
        model_type="unigram",
        vocab_size=180,
        user_defined_symbols=["Quillo", "C++"],
        normalization_rule_name="identity",
        character_coverage=1.0,
    )
    return prefix + ".model"


def tiny_tokenizer(folder: str) -> str:
    with tarfile.open(os.path.join(FIXTURES, "parakeet-tiny", "tiny.nemo")) as tar:
        member = next(m for m in tar.getmembers() if m.name.endswith("tokenizer.model"))
        path = os.path.join(folder, "tiny.model")
        with open(path, "wb") as f:
            f.write(tar.extractfile(member).read())
    return path


def main() -> None:
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as folder:
        with open(train_unigram(folder), "rb") as f:
            unigram = f.read()
        unigram_path = os.path.join(OUT, "unigram.model")
        with open(unigram_path, "wb") as f:
            f.write(unigram)
        models = {
            "tiny": tiny_tokenizer(folder),
            "pieces": os.path.join(FIXTURES, "tokenizer-pieces", "tokenizer.model"),
            "unigram": unigram_path,
        }
        processors = {name: spm.SentencePieceProcessor(model_file=path) for name, path in models.items()}
    cases = []
    for term in TERMS:
        case = {"text": term}
        for name, sp in processors.items():
            case[name] = sp.encode(term)
            case[name + " pieces"] = sp.encode(term, out_type=str)
        cases.append(case)
    with open(os.path.join(OUT, "golden.json"), "w") as f:
        json.dump({"encoded_by": "sentencepiece " + spm.__version__, "cases": cases}, f,
                  indent=1, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
