#!/usr/bin/env python3
"""Trains a small model with Parakeet TDT v3's architecture on the synthesised speech, on CPU.

    /work/venvs/nemo/bin/python tools/training/train.py --data DIR --work DIR [--steps N]

DIR (--data) is what make_dataset.py wrote. The run is deterministic for a given data set and
seed, and resumable: every --save-every steps it writes WORK/checkpoint.pt (model, optimiser,
schedule, data position and random states, written whole or not at all), and a run started
again with the same --work goes on from there. At the end (or with --export-only) it writes
WORK/model.nemo, a NeMo checkpoint the reference tools, NeMo's transcribe() and Quillo's
compiler all read.

The network is v3's (FastConformer encoder with 8x depthwise-striding subsampling, relative
position attention, no biases, untied attention biases, no xscaling; a 2-layer LSTM prediction
network; a TDT joint with durations 0-4; 128 mel bands with per-feature normalisation; a
SentencePiece BPE tokenizer with byte fallback), only narrower and shallower (TRAINED below).
The loss is tdt_loss.py's vectorised TDT loss: NeMo's own runs only on CUDA.
"""

import argparse
import json
import math
import os
import random
import sys
import time
import wave
from dataclasses import replace

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "reference"))

from parakeet_config import FULL, build_config  # noqa: E402
import tdt_loss  # noqa: E402

TRAINED = replace(
    FULL,
    d_model=128,
    n_layers=8,
    n_heads=4,
    ff_expansion_factor=4,
    subsampling_conv_channels=64,
    conv_kernel_size=9,
    pred_hidden=160,
    pred_rnn_layers=2,
    joint_hidden=160,
)
VOCAB_SIZE = 1024  # 768 learned pieces beside the 256 byte pieces
SEED = 20261213
SIGMA = 0.02  # v3's logit under-normalisation
# v3 was trained with a CTC branch beside the transducer (a hybrid model); here a CTC head on the
# encoder helps only training: a small encoder otherwise learns to carry the words late, while
# the prediction network learns the sentences. The head is kept in the checkpoint, never
# exported, so the saved model is the transducer alone.
CTC_WEIGHT = 0.3
SUBSAMPLING_LR_SCALE = 0.1
ENCODER_LR_SCALE = 0.1


def read_manifest(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def read_wav(path):
    with wave.open(path) as w:
        if w.getframerate() != 16000 or w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise ValueError(f"{path}: expected 16 kHz mono 16-bit")
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0


def train_tokenizer(texts, out_dir):
    from nemo.collections.common.tokenizers.sentencepiece_tokenizer import create_spt_model

    os.makedirs(out_dir, exist_ok=True)
    if os.path.exists(os.path.join(out_dir, "tokenizer.model")):
        return
    text_file = os.path.join(out_dir, "text.txt")
    with open(text_file, "w") as f:
        f.write("\n".join(texts) + "\n")
    create_spt_model(data_file=text_file, vocab_size=VOCAB_SIZE, sample_size=-1, do_lower_case=False,
                     tokenizer_type="bpe", output_dir=out_dir, byte_fallback=True, split_digits=True)


def build_model(tok_dir):
    from nemo.collections.asr.models import EncDecRNNTBPEModel

    cfg = build_config(TRAINED, tok_dir)
    cfg.joint.fuse_loss_wer = False
    # Masks over time and frequency, as v3 was trained, so the model does not learn the voices by heart.
    cfg.spec_augment = {
        "_target_": "nemo.collections.asr.modules.SpectrogramAugmentation",
        "freq_masks": 2, "freq_width": 20, "time_masks": 4, "time_width": 0.05,
    }
    cfg.loss.tdt_kwargs.sigma = SIGMA
    # NeMo's transcribe() builds its loader from these; the manifests are ours and read here.
    for split in ("train_ds", "validation_ds"):
        cfg[split] = {"manifest_filepath": None, "sample_rate": 16000, "batch_size": 16,
                      "shuffle": split == "train_ds", "use_start_end_token": False, "num_workers": 0}
    model = EncDecRNNTBPEModel(cfg=cfg)
    # On CPU the joint would log-softmax the token and duration logits together; the loss wants
    # them raw (it normalises each part itself). Greedy decoding takes each part's argmax, which
    # neither changes, so the saved configuration stays v3's.
    model.joint.log_softmax = False
    return model


class Batches:
    """Deterministic batches of similar length: each epoch shuffles with its own seed, sorts
    within groups so that little of a batch is padding, and shuffles the batches again."""

    def __init__(self, rows, seconds_per_batch, seed):
        self.rows, self.seconds, self.seed = rows, seconds_per_batch, seed

    def epoch(self, n):
        rng = random.Random(self.seed * 1000 + n)
        order = list(range(len(self.rows)))
        rng.shuffle(order)
        batches = []
        for start in range(0, len(order), 2000):
            group = sorted(order[start:start + 2000], key=lambda i: self.rows[i]["duration"])
            batch, longest = [], 0.0
            for i in group:
                longest = max(longest, self.rows[i]["duration"])
                if batch and longest * (len(batch) + 1) > self.seconds:
                    batches.append(batch)
                    batch, longest = [], self.rows[i]["duration"]
                batch.append(i)
            if batch:
                batches.append(batch)
        rng.shuffle(batches)
        return batches


def collate(rows, indices, tokenizer):
    audio = [read_wav(rows[i]["audio_filepath"]) for i in indices]
    tokens = [tokenizer.text_to_ids(rows[i]["text"]) for i in indices]
    signal = torch.zeros(len(audio), max(len(a) for a in audio))
    labels = torch.zeros(len(tokens), max(1, max(len(t) for t in tokens)), dtype=torch.long)
    for k, (a, t) in enumerate(zip(audio, tokens)):
        signal[k, : len(a)] = torch.from_numpy(a)
        labels[k, : len(t)] = torch.tensor(t, dtype=torch.long)
    return (signal, torch.tensor([len(a) for a in audio]), labels, torch.tensor([len(t) for t in tokens]))


def learning_rate(step, peak, warmup, total):
    if step < warmup:
        return peak * (step + 1) / warmup
    progress = min(1.0, (step - warmup) / max(1, total - warmup))
    return peak * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * progress)))


def save_checkpoint(path, state):
    partial = path + ".part"
    torch.save(state, partial)
    os.replace(partial, path)  # a checkpoint under its name is always whole


def export(model, path):
    model.eval()
    partial = path + ".part.nemo"
    model.save_to(partial)
    os.replace(partial, path)


def fit_subsampling(model, rows, batches, steps):
    """Fits the subsampling convolutions to keep what the eight frames under each output frame
    hold (a linear read-out of them, thrown away afterwards). Trained from random weights, the
    ReLU convolutions lose the detail while the layers above still know nothing, and the encoder
    then learns only the sentences' shapes: the transducer falls back on its prediction network
    and the CTC loss stays flat (measured: 5.2 nats a token after 600 steps on one voice, where a
    recurrent network on the stacked frames is at 3.7)."""
    subsampling = model.encoder.pre_encode
    read_out = torch.nn.Linear(TRAINED.d_model, 8 * 128)
    optimiser = torch.optim.Adam(list(subsampling.parameters()) + list(read_out.parameters()), lr=2e-3)
    order = batches.epoch(-1)
    for step in range(steps):
        signal, signal_len, _, _ = collate(rows, order[step % len(order)], model.tokenizer)
        with torch.no_grad():
            features, lengths = model.preprocessor(input_signal=signal, length=signal_len)
        encoded, _ = subsampling(x=features.transpose(1, 2), lengths=lengths)
        frames = min(encoded.shape[1], features.shape[2] // 8)
        target = features[:, :, : frames * 8].reshape(features.shape[0], 128, frames, 8)
        target = target.permute(0, 2, 3, 1).reshape(features.shape[0], frames, 8 * 128)
        valid = (torch.arange(frames)[None, :] < (lengths // 8)[:, None]).float()[..., None]
        loss = (((read_out(encoded[:, :frames]) - target) ** 2) * valid).sum() / (valid.sum() * 8 * 128)
        optimiser.zero_grad(set_to_none=True)
        loss.backward()
        optimiser.step()
        if (step + 1) % 50 == 0:
            print(f"subsampling {step + 1}: unexplained share of the frames {float(loss):.3f}", flush=True)


def parameter_groups(model, ctc_head):
    """The encoder's layers and its subsampling in groups of their own, so each phase can give
    them their own rates (`phase_scales`)."""
    subsampling = {id(p) for p in model.encoder.pre_encode.parameters()}
    encoder = {id(p) for p in model.encoder.parameters()} - subsampling
    return [
        {"params": [p for p in model.parameters() if id(p) not in subsampling | encoder], "name": "rest"},
        {"params": [p for p in model.encoder.parameters() if id(p) in encoder], "name": "layers"},
        {"params": list(model.encoder.pre_encode.parameters()), "name": "subsampling"},
        {"params": list(ctc_head.parameters()), "name": "ctc_head"},
    ]


def phase_scales(ctc_only):
    """Rates relative to --lr. While the encoder learns through the CTC head alone, its layers
    learn ten times slower than the head and the fitted subsampling stays as it is: at the full
    rate the layers wash out what the head reads within a few hundred steps, and nothing is
    learned (measured on one voice, 560 steps: 5.18 nats a token at the full rate, 4.76 and
    falling at a tenth). Afterwards everything trains, the subsampling at a tenth."""
    if ctc_only:
        return {"rest": 1.0, "layers": ENCODER_LR_SCALE, "subsampling": 0.0, "ctc_head": 1.0}
    return {"rest": 1.0, "layers": 1.0, "subsampling": SUBSAMPLING_LR_SCALE, "ctc_head": 1.0}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--steps", type=int, default=20000)
    parser.add_argument("--batch-seconds", type=float, default=32.0, help="audio seconds in a batch (padded)")
    parser.add_argument("--lr", type=float, default=2e-3)
    parser.add_argument("--warmup", type=int, default=300)
    parser.add_argument("--save-every", type=int, default=100)
    # Two threads wait on each other at every small operation, so a run that shares the cores
    # with anything else must have priority over it (README); measured beside a build: 6.6 s a
    # step with two threads without priority, 2.2 s with one, 1.5 s with two and priority.
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--ctc-weight", type=float, default=CTC_WEIGHT)
    parser.add_argument("--ctc-only-steps", type=int, default=4000,
                        help="first steps train the encoder alone through the CTC head (2.5x cheaper a step)")
    parser.add_argument("--subsampling-steps", type=int, default=300)
    parser.add_argument("--export-only", action="store_true")
    args = parser.parse_args(argv)

    torch.set_num_threads(args.threads)
    torch.manual_seed(SEED)
    random.seed(SEED)
    np.random.seed(SEED)
    os.makedirs(args.work, exist_ok=True)
    rows = read_manifest(os.path.join(args.data, "train.json"))
    tok_dir = os.path.join(args.work, "tokenizer")
    train_tokenizer([r["text"] for r in rows], tok_dir)
    model = build_model(tok_dir)
    loss_fn = tdt_loss.TDTLoss(blank=model.decoder.blank_idx, durations=list(TRAINED.durations),
                               sigma=SIGMA, reduction="mean_volume")
    blank = model.decoder.blank_idx
    ctc_head = torch.nn.Conv1d(TRAINED.d_model, blank + 1, kernel_size=1)
    batches = Batches(rows, args.batch_seconds, SEED)

    checkpoint = os.path.join(args.work, "checkpoint.pt")
    step, epoch, position = 0, 0, 0
    state = torch.load(checkpoint, map_location="cpu", weights_only=False) if os.path.exists(checkpoint) else None
    if state is not None:
        model.load_state_dict(state["model"])
        ctc_head.load_state_dict(state["ctc_head"])
    elif not args.export_only:
        model.train()
        fit_subsampling(model, rows, batches, args.subsampling_steps)
    optimiser = torch.optim.AdamW(parameter_groups(model, ctc_head), lr=args.lr, betas=(0.9, 0.98), weight_decay=1e-3)
    if state is not None:
        if len(state["optimiser"]["param_groups"]) != len(optimiser.param_groups):
            raise SystemExit(f"{checkpoint}: written by an older recipe; start a new --work folder")
        optimiser.load_state_dict(state["optimiser"])
        step, epoch, position = state["step"], state["epoch"], state["position"]
        torch.set_rng_state(state["torch_rng"])
        random.setstate(state["python_rng"])
        print(f"resuming at step {step} (epoch {epoch}, batch {position})", flush=True)

    if args.export_only:
        export(model, os.path.join(args.work, "model.nemo"))
        return 0

    model.train()
    audio_seconds, started, losses = 0.0, time.monotonic(), []
    order = batches.epoch(epoch)
    while step < args.steps:
        if position >= len(order):
            epoch, position = epoch + 1, 0
            order = batches.epoch(epoch)
        signal, signal_len, labels, label_len = collate(rows, order[position], model.tokenizer)
        position += 1
        rate = learning_rate(step, args.lr, args.warmup, args.steps)
        scales = phase_scales(step < args.ctc_only_steps)
        for group in optimiser.param_groups:
            group["lr"] = rate * scales[group["name"]]

        encoded, encoded_len = model.forward(input_signal=signal, input_signal_length=signal_len)
        ctc_log_probs = ctc_head(encoded).log_softmax(dim=1).permute(2, 0, 1)  # (T, B, V + 1)
        ctc = torch.nn.functional.ctc_loss(ctc_log_probs, labels, encoded_len, label_len, blank=blank,
                                           reduction="sum", zero_infinity=True) / label_len.sum()
        if step < args.ctc_only_steps:
            # the encoder alone first: until it hears the words, the transducer learns only the
            # sentences through its prediction network, at 2.5 times the cost of a step
            transducer, loss = torch.zeros(()), ctc
        else:
            decoded, _, _ = model.decoder(targets=labels, target_length=label_len)
            joint = model.joint(encoder_outputs=encoded, decoder_outputs=decoded)
            transducer = loss_fn(joint, labels, encoded_len, label_len)
            loss = (1 - args.ctc_weight) * transducer + args.ctc_weight * ctc
        optimiser.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(list(model.parameters()) + list(ctc_head.parameters()), 1.0)
        optimiser.step()
        step += 1
        audio_seconds += float(signal_len.sum()) / 16000
        losses.append((float(transducer.detach()), float(ctc.detach())))

        if step % 20 == 0:
            elapsed = time.monotonic() - started
            tdt_mean, ctc_mean = np.mean(losses, axis=0)
            print(f"step {step} epoch {epoch} loss {tdt_mean:.3f} ctc {ctc_mean:.3f} lr {rate:.2e} "
                  f"{audio_seconds / elapsed:.1f} s audio/s", flush=True)
            losses = []
        if step % args.save_every == 0 or step == args.steps:
            save_checkpoint(checkpoint, {
                "model": model.state_dict(), "ctc_head": ctc_head.state_dict(),
                "optimiser": optimiser.state_dict(), "step": step,
                "epoch": epoch, "position": position, "torch_rng": torch.get_rng_state(),
                "python_rng": random.getstate(),
            })
    export(model, os.path.join(args.work, "model.nemo"))
    print(f"done: {os.path.join(args.work, 'model.nemo')}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
