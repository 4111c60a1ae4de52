#!/usr/bin/env python3
"""Seconds per forward+backward of the TDT loss on the CPU with 2 torch threads.

Times, in one run on the same inputs:
  - tdt_loss (numba lattice) on a training batch: B=8, T=38 (3 s at 80 ms frames), U=20,
    V=257 tokens + blank + 5 durations, float32;
  - a pure-PyTorch alternative that loops over frames only (duration-0 label arcs as a prefix
    log-sum-exp along u), with autograd, on the same batch, with its largest difference to tdt_loss;
  - NeMo's TDTLossPytorch (per-cell Python loops) and tdt_loss on a much smaller batch, for the ratio.

Run with the NeMo venv:  /work/venvs/nemo/bin/python tools/training/bench_tdt_loss.py
"""

import argparse
import os
import statistics
import sys
import time

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tdt_loss import FLOOR, tdt_loss  # noqa: E402

DURATIONS = [0, 1, 2, 3, 4]


def frame_loop_tdt_loss(acts, labels, act_lens, label_lens, blank, durations, sigma):
    """Per-utterance TDT loss in plain PyTorch with a Python loop over frames only.

    At a fixed frame t every arc comes from an earlier frame except the duration-0 label arcs,
    which chain along u: alpha[t, u] = logaddexp(c[u], alpha[t, u-1] + e[u-1]). With E the prefix
    sums of e, that is alpha[t] = E + logcumsumexp(c - E).
    """
    n_dur = len(durations)
    batch, n_time, n_cells_u, _ = acts.shape
    token_lp = torch.log_softmax(acts[..., :-n_dur], dim=-1)
    dur_lp = torch.log_softmax(acts[..., -n_dur:], dim=-1)
    blank_lp = token_lp[..., blank] - sigma
    index = labels[:, None, : n_cells_u - 1, None].expand(-1, n_time, -1, 1)
    label_lp = token_lp[:, :, : n_cells_u - 1].gather(-1, index).squeeze(-1) - sigma
    floor = torch.full((batch, n_cells_u), FLOOR, dtype=acts.dtype)
    pad = torch.full((batch, 1), float("-inf"), dtype=acts.dtype)
    zero_dur = durations.index(0) if 0 in durations else None
    alphas = []
    for t in range(n_time):
        terms = [floor]
        for n, d in enumerate(durations):
            if d == 0 or t - d < 0:
                continue
            prev = alphas[t - d]
            terms.append(prev + blank_lp[:, t - d] + dur_lp[:, t - d, :, n])
            terms.append(torch.cat([pad, prev[:, :-1] + label_lp[:, t - d] + dur_lp[:, t - d, :-1, n]], dim=1))
        start = torch.logsumexp(torch.stack(terms), dim=0)
        if t == 0:
            start = torch.cat([torch.zeros_like(start[:, :1]), start[:, 1:]], dim=1)
        if zero_dur is None:
            alphas.append(start)
            continue
        step = label_lp[:, t] + dur_lp[:, t, :-1, zero_dur]
        prefix = torch.cat([torch.zeros_like(step[:, :1]), step.cumsum(dim=1)], dim=1)
        alphas.append(prefix + torch.logcumsumexp(start - prefix, dim=1))
    alpha = torch.stack(alphas, dim=1)
    rows = torch.arange(batch)
    ends = [torch.full((batch,), FLOOR, dtype=acts.dtype)]
    for n, d in enumerate(durations):
        if d == 0:
            continue
        t_src = act_lens - d
        ok = t_src >= 0
        t_src = t_src.clamp(min=0)
        arc = alpha[rows, t_src, label_lens] + blank_lp[rows, t_src, label_lens] + dur_lp[rows, t_src, label_lens, n]
        ends.append(torch.where(ok, arc, torch.full_like(arc, float("-inf"))))
    return -torch.logsumexp(torch.stack(ends), dim=0)


def make_batch(batch, n_time, n_labels, vocab, seed=0):
    gen = torch.Generator().manual_seed(seed)
    acts = torch.randn(batch, n_time, n_labels + 1, vocab + 1 + len(DURATIONS), generator=gen)
    labels = torch.randint(0, vocab, (batch, n_labels), generator=gen)
    # Unequal lengths, as in a real padded batch.
    act_lens = torch.tensor([n_time - (i % 3) * 2 for i in range(batch)])
    label_lens = torch.tensor([n_labels - (i % 4) * 3 for i in range(batch)])
    return acts, labels, act_lens, label_lens


def time_fwd_bwd(fn, acts, rest, repeats):
    """Median seconds of forward+backward, after one warm-up call (numba compiles or loads)."""
    times = []
    for i in range(repeats + 1):
        x = acts.clone().requires_grad_(True)
        start = time.perf_counter()
        loss = fn(x, *rest)
        loss.sum().backward()
        if i:
            times.append(time.perf_counter() - start)
    return statistics.median(times), loss.detach(), x.grad


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=20)
    args = parser.parse_args()
    torch.set_num_threads(2)
    vocab = 257
    blank = vocab
    sigma = 0.05

    def ours(x, labels, act_lens, label_lens):
        return tdt_loss(x, labels, act_lens, label_lens, blank, DURATIONS, sigma, "none")

    def frame_loop(x, labels, act_lens, label_lens):
        return frame_loop_tdt_loss(x, labels, act_lens, label_lens, blank, DURATIONS, sigma)

    acts, *rest = make_batch(8, 38, 20, vocab)
    print(f"torch {torch.__version__}, threads {torch.get_num_threads()}, float32, durations {DURATIONS}")
    print(f"batch B=8 T=38 U=20 V={vocab}+1+{len(DURATIONS)}  (acts {tuple(acts.shape)})")
    sec, loss, grad = time_fwd_bwd(ours, acts, rest, args.repeats)
    print(f"  tdt_loss (numba):                {sec:.4f} s per forward+backward")
    sec_loop, loss_loop, grad_loop = time_fwd_bwd(frame_loop, acts, rest, max(3, args.repeats // 4))
    print(f"  frame loop (pure PyTorch):       {sec_loop:.4f} s per forward+backward")
    print(
        f"    largest difference to tdt_loss: loss {(loss_loop - loss).abs().max():.2e}"
        f" (of ~{loss.abs().max():.0f}), grad {(grad_loop - grad).abs().max():.2e}"
    )

    from test_tdt_loss import reference_loss_class

    reference = reference_loss_class()(blank=blank, durations=DURATIONS, reduction="none", sigma=sigma)
    small, *small_rest = make_batch(2, 8, 4, vocab, seed=1)
    print(f"small batch B=2 T=8 U=4 V={vocab}+1+{len(DURATIONS)}")
    ref_sec, ref_loss, ref_grad = time_fwd_bwd(reference, small, small_rest, 2)
    our_sec, our_loss, our_grad = time_fwd_bwd(ours, small, small_rest, args.repeats)
    print(f"  NeMo TDTLossPytorch:             {ref_sec:.4f} s per forward+backward")
    print(f"  tdt_loss:                        {our_sec:.4f} s per forward+backward ({ref_sec / our_sec:.0f}x)")
    print(
        f"    largest difference: loss {(ref_loss - our_loss).abs().max():.2e},"
        f" grad {(ref_grad - our_grad).abs().max():.2e}"
    )


if __name__ == "__main__":
    main()
