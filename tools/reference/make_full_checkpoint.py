#!/usr/bin/env python3
"""Makes a full-size random-weight Parakeet TDT v3 checkpoint and NeMo's ONNX export of it, for
benchmarks only (about 2.5 GB each; never committed).

Run with the NeMo venv:
    /work/venvs/nemo/bin/python tools/reference/make_full_checkpoint.py --output /work/bigdata/full

OUTPUT/parakeet-tdt-random-full.nemo is the checkpoint; OUTPUT/onnx/ holds NeMo's export of the
whole model ("encoder-model.onnx" with its external weight files, "decoder_joint-model.onnx"),
its vocabulary as "vocab.txt" (one "piece id" a line, the blank last) and "config.json": the
folder onnx-asr loads, and the encoder ONNX Runtime is timed on.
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
    parser.add_argument("--output", default="/work/bigdata/full", help="folder")
    parser.add_argument("--skip-onnx", action="store_true")
    args = parser.parse_args()
    checkpoint = os.path.join(args.output, "parakeet-tdt-random-full.nemo")
    onnx_dir = os.path.join(args.output, "onnx")

    from nemo.collections.asr.models import EncDecRNNTBPEModel

    os.makedirs(args.output, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        make_tokenizer(work)
        torch.manual_seed(SEED)
        model = EncDecRNNTBPEModel(cfg=build_config(FULL, work))
        model.eval()
        randomize(model, SEED)
        params = sum(p.numel() for p in model.state_dict().values())
        print(f"{len(model.state_dict())} tensors, {params / 1e6:.1f} M values")
        start = time.time()
        model.save_to(checkpoint + ".tmp")
        os.replace(checkpoint + ".tmp", checkpoint)
        print(f"saved {checkpoint} ({os.path.getsize(checkpoint) / 1e9:.2f} GB) in {time.time() - start:.0f} s")

    if not args.skip_onnx:
        export_onnx(model, onnx_dir)


def export_onnx(model, folder: str) -> None:
    """NeMo's export of the encoder and the decoder-joint, with the vocabulary and settings an
    ONNX consumer needs; written to a temporary folder first, so a half export never looks whole."""
    import json
    import shutil

    work = folder + ".tmp"
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    start = time.time()
    model.export(os.path.join(work, "model.onnx"))
    tokenizer = model.tokenizer.tokenizer
    size = tokenizer.get_piece_size()
    with open(os.path.join(work, "vocab.txt"), "w") as f:
        for i in range(size):
            f.write(f"{tokenizer.id_to_piece(i)} {i}\n")
        f.write(f"<blk> {size}\n")
    with open(os.path.join(work, "config.json"), "w") as f:
        json.dump({"model_type": "nemo-conformer-tdt", "features_size": 128,
                   "subsampling_factor": 8}, f)
    shutil.rmtree(folder, ignore_errors=True)
    os.replace(work, folder)
    print(f"exported the model to {folder} in {time.time() - start:.0f} s")


if __name__ == "__main__":
    main()
