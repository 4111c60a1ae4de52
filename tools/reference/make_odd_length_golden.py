"""Adds golden/short-odd: the fixture's "short" clip cut to 47 000 samples, whose 37 encoder
frames are an odd number, so the runtime's block-padded encoder rows are checked against NeMo.

Run after make_tiny_fixture.py:
    /work/venvs/nemo/bin/python tools/reference/make_odd_length_golden.py
"""

import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import golden  # noqa: E402

from nemo.collections.asr.models import EncDecRNNTBPEModel  # noqa: E402

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fixtures", "parakeet-tiny")
SAMPLES = 47_000


def main() -> None:
    model = EncDecRNNTBPEModel.restore_from(os.path.join(FIXTURE, "tiny.nemo"), map_location="cpu")
    model.eval()
    with open(os.path.join(FIXTURE, "golden", "short.json")) as f:
        short = json.load(f)
    audio = np.fromfile(os.path.join(FIXTURE, "golden", short["arrays"]["audio"]["file"]), dtype="<f4")[:SAMPLES]
    mel, mel_len, enc, enc_len = golden.mel_and_encoder(model, audio, len(audio))
    if enc_len % 2 == 0:
        raise RuntimeError(f"{enc_len} encoder frames: pick a cut with an odd number")
    arrays = {
        "audio": audio,
        "mel": mel,
        "mel_length": np.array([mel_len], dtype=np.int32),
        "encoder": enc,
        "encoder_length": np.array([enc_len], dtype=np.int32),
    }
    index = golden.write_arrays(os.path.join(FIXTURE, "golden", "short-odd"), arrays)
    golden.write_json(
        os.path.join(FIXTURE, "golden", "short-odd.json"),
        {"clip": "clips/short.wav", "cut_samples": SAMPLES, "arrays": index},
    )


if __name__ == "__main__":
    main()
