#!/usr/bin/env python3
"""Makes a full-size random-weight Parakeet TDT v3 checkpoint and NeMo's ONNX export of its
encoder, for benchmarks only (about 2.5 GB each; never committed).

Run with the NeMo venv:  /work/venvs/nemo/bin/python tools/reference/make_full_checkpoint.py
"""

import argparse
import os
import sys
import tempfile
import time

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from make_tiny_fixture import randomize, train_tokenizer  # noqa: E402
from parakeet_config import FULL, build_config  # noqa: E402

SEED = 20261213
VOCAB_SIZE = 8192


def make_tokenizer(out_dir: str) -> None:
    """An 8192-piece SentencePiece model: a small BPE model trained on our text, padded with
    made-up pieces to v3's vocabulary size (a few sentences cannot train 8192 real merges, and a
    benchmark only needs the sizes)."""
    from sentencepiece import sentencepiece_model_pb2 as spm_pb

    train_tokenizer(out_dir)
    path = os.path.join(out_dir, "tokenizer.model")
    proto = spm_pb.ModelProto()
    with open(path, "rb") as f:
        proto.ParseFromString(f.read())
    lowest = min(p.score for p in proto.pieces)
    n = 0
    while len(proto.pieces) < VOCAB_SIZE:
        piece = proto.pieces.add()
        piece.piece = f"\u2581q{n:04d}"
        piece.score = lowest - 1.0 - n
        piece.type = spm_pb.ModelProto.SentencePiece.NORMAL
        n += 1
    with open(path, "wb") as f:
        f.write(proto.SerializeToString())
    with open(os.path.join(out_dir, "tokenizer.vocab"), "w") as f:
        for p in proto.pieces:
            f.write(f"{p.piece}\t{p.score:g}\n")
    with open(os.path.join(out_dir, "vocab.txt"), "w") as f:
        for p in proto.pieces[1:]:
            f.write((p.piece[1:] if p.piece.startswith("\u2581") else "##" + p.piece) + "\n")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default="/work/models/parakeet-tdt-random-full.nemo")
    parser.add_argument("--onnx", default="/work/models/parakeet-tdt-random-full-onnx/encoder.onnx")
    parser.add_argument("--skip-onnx", action="store_true")
    args = parser.parse_args()

    from nemo.collections.asr.models import EncDecRNNTBPEModel

    os.makedirs(os.path.dirname(args.output), exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        make_tokenizer(work)
        torch.manual_seed(SEED)
        model = EncDecRNNTBPEModel(cfg=build_config(FULL, work))
        model.eval()
        randomize(model, SEED)
        params = sum(p.numel() for p in model.state_dict().values())
        print(f"{len(model.state_dict())} tensors, {params / 1e6:.1f} M values")
        start = time.time()
        model.save_to(args.output + ".tmp")
        os.replace(args.output + ".tmp", args.output)
        print(f"saved {args.output} ({os.path.getsize(args.output) / 1e9:.2f} GB) in {time.time() - start:.0f} s")

    if not args.skip_onnx:
        os.makedirs(os.path.dirname(args.onnx), exist_ok=True)
        start = time.time()
        model.encoder.export(args.onnx)
        print(f"exported the encoder to {args.onnx} in {time.time() - start:.0f} s")


if __name__ == "__main__":
    main()
