#!/usr/bin/env python3
"""Makes tests/fixtures/tokenizer-pieces: a tiny SentencePiece tokenizer with every kind of piece
a decoder meets (control pieces, the unknown piece, byte-fallback pieces, a user-defined piece)
and the text NeMo's SentencePieceTokenizer gives for a table of token sequences.

Run with the NeMo venv:  /work/venvs/nemo/bin/python tools/reference/make_piece_fixture.py
"""

import json
import os
import sys
import tempfile

import sentencepiece as spm

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import corpus  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "tokenizer-pieces")


def train(folder: str) -> str:
    text = os.path.join(folder, "text.txt")
    with open(text, "w") as f:
        f.write(corpus.TOKENIZER_TEXT)
    prefix = os.path.join(folder, "tokenizer")
    spm.SentencePieceTrainer.train(
        input=text,
        model_prefix=prefix,
        model_type="bpe",
        vocab_size=360,
        byte_fallback=True,
        pad_id=3,
        control_symbols=["<|en|>", "<|nospeech|>"],
        user_defined_symbols=["Quillo"],
        # The unknown piece types as nothing, as the engine shows it.
        unk_surface="",
        character_coverage=1.0,
    )
    return prefix + ".model"


def decoder():
    """NeMo's own tokenizer class when NeMo is installed, else SentencePiece's decoding, which
    NeMo's ids_to_text calls."""
    try:
        from nemo.collections.common.tokenizers.sentencepiece_tokenizer import SentencePieceTokenizer

        return "nemo", lambda path: SentencePieceTokenizer(path).ids_to_text
    except ImportError:
        return "sentencepiece", lambda path: spm.SentencePieceProcessor(model_file=path).decode_ids


def main() -> None:
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as folder:
        model = train(folder)
        with open(model, "rb") as f:
            data = f.read()
    path = os.path.join(OUT, "tokenizer.model")
    with open(path, "wb") as f:
        f.write(data)
    sp = spm.SentencePieceProcessor(model_file=path)
    ids = sp.piece_to_id
    byte = lambda b: ids("<0x%02X>" % b)  # noqa: E731
    words = sp.encode("hello world")
    cases = {
        "plain words": words,
        "control pieces dropped": [ids("<s>"), ids("<|en|>")] + words + [ids("<pad>"), ids("</s>")],
        "bytes joined into one character": sp.encode("caf") + [byte(0xC3), byte(0xA9)],
        "euro sign from three bytes": [ids("▁"), byte(0xE2), byte(0x82), byte(0xAC)] + words,
        "a broken byte run": words + [byte(0xE2), byte(0x82)] + sp.encode("done"),
        "unknown piece types nothing": words + [ids("<unk>")] + sp.encode("done"),
        "user-defined piece": [ids("▁"), ids("Quillo")] + words,
        "only control pieces": [ids("<s>"), ids("</s>")],
    }
    name, make = decoder()
    decode = make(path)
    table = [{"name": k, "ids": v, "text": decode(v)} for k, v in cases.items()]
    pieces = [
        {"piece": sp.id_to_piece(i), "score": sp.get_score(i), "type": piece_type(sp, i)}
        for i in range(sp.get_piece_size())
    ]
    with open(os.path.join(OUT, "golden.json"), "w") as f:
        json.dump({"decoded_by": name, "cases": table, "pieces": pieces}, f, indent=1, ensure_ascii=False)
        f.write("\n")


def piece_type(sp, i: int) -> int:
    """SentencePiece's ModelProto piece type number."""
    if sp.is_unknown(i):
        return 2
    if sp.is_control(i):
        return 3
    if sp.is_unused(i):
        return 5
    if sp.is_byte(i):
        return 6
    return 4 if sp.id_to_piece(i) == "Quillo" else 1


if __name__ == "__main__":
    main()
