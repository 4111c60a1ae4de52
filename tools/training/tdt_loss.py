"""A fast token-and-duration transducer (TDT) loss for training on the CPU.

It computes exactly what NeMo's pure-PyTorch ``TDTLossPytorch`` computes, floor of -1000 on every
lattice cell included, but the forward (alpha) and backward (beta) recursions run in numba over a
few small arrays: the blank log-probability, the next label's log-probability and the duration
log-probabilities of every (t, u) cell. The big joint tensor only goes through two log-softmaxes
and a gather, so autograd carries the lattice's gradients back to the raw logits.

The lattice runs in float64 whatever the input's precision, so float32 training loses nothing to
rounding in long utterances.
"""

import math

import numba
import numpy as np
import torch

REDUCTIONS = ("mean_batch", "mean", "sum", "mean_volume", "none", None)

# The reference starts every cell but (0, 0) at this log-probability rather than -inf, so a
# transcript the frames cannot carry still gives a finite (huge) loss instead of inf.
FLOOR = -1000.0


@numba.njit(cache=True, inline="always")
def _log_add(a, b):
    """log(exp(a) + exp(b)), with -inf on either side handled."""
    if a == -np.inf:
        return b
    if b == -np.inf:
        return a
    if a > b:
        return a + math.log1p(math.exp(b - a))
    return b + math.log1p(math.exp(a - b))


@numba.njit(cache=True)
def _lattice(blank_lp, label_lp, dur_lp, act_lens, label_lens, durations, want_grads):
    """Runs the TDT lattice of every utterance.

    blank_lp [B, T, U+1] and label_lp [B, T, U] are the (sigma-shifted) log-probabilities of blank
    and of the next label at each cell, dur_lp [B, T, U+1, D] those of the durations. Returns the
    log-likelihood of each utterance and, when want_grads, its derivatives with respect to the
    three inputs (zero outside each utterance's own T x (U+1) corner).
    """
    n_batch, n_time, n_cells_u = blank_lp.shape
    n_dur = durations.shape[0]
    log_like = np.empty(n_batch)
    g_blank = np.zeros(blank_lp.shape)
    g_label = np.zeros(label_lp.shape)
    g_dur = np.zeros(dur_lp.shape)
    alpha = np.empty((n_time, n_cells_u))
    beta = np.empty((n_time, n_cells_u))
    for b in range(n_batch):
        t_len = act_lens[b]
        u_len = label_lens[b]
        # alpha: every arc into (t, u) starts at a smaller t, or at the same t one label earlier.
        for t in range(t_len):
            for u in range(u_len + 1):
                if t == 0 and u == 0:
                    alpha[0, 0] = 0.0
                    continue
                acc = FLOOR
                for n in range(n_dur):
                    d = durations[n]
                    if t - d < 0:
                        continue
                    if d > 0:
                        acc = _log_add(acc, alpha[t - d, u] + blank_lp[b, t - d, u] + dur_lp[b, t - d, u, n])
                    if u > 0:
                        acc = _log_add(
                            acc, alpha[t - d, u - 1] + label_lp[b, t - d, u - 1] + dur_lp[b, t - d, u - 1, n]
                        )
                alpha[t, u] = acc
        # The utterance ends with a blank whose duration lands exactly on its last frame.
        total = FLOOR
        for n in range(n_dur):
            d = durations[n]
            if d > 0 and t_len - d >= 0:
                total = _log_add(
                    total, alpha[t_len - d, u_len] + blank_lp[b, t_len - d, u_len] + dur_lp[b, t_len - d, u_len, n]
                )
        log_like[b] = total
        if not want_grads:
            continue
        # beta[t, u]: log of d exp(total) / d exp(alpha[t, u]); the floor is a constant, so it
        # adds nothing here. Each arc's share of the likelihood is its gradient.
        for t in range(t_len - 1, -1, -1):
            for u in range(u_len, -1, -1):
                acc = -np.inf
                a = alpha[t, u]
                for n in range(n_dur):
                    d = durations[n]
                    if d > 0:
                        arc = blank_lp[b, t, u] + dur_lp[b, t, u, n]
                        if t + d < t_len:
                            to_end = arc + beta[t + d, u]
                        elif t + d == t_len and u == u_len:
                            to_end = arc
                        else:
                            to_end = -np.inf
                        if to_end != -np.inf:
                            acc = _log_add(acc, to_end)
                            share = math.exp(a + to_end - total)
                            g_blank[b, t, u] += share
                            g_dur[b, t, u, n] += share
                    if u < u_len and t + d < t_len:
                        to_end = label_lp[b, t, u] + dur_lp[b, t, u, n] + beta[t + d, u + 1]
                        if to_end != -np.inf:
                            acc = _log_add(acc, to_end)
                            share = math.exp(a + to_end - total)
                            g_label[b, t, u] += share
                            g_dur[b, t, u, n] += share
                beta[t, u] = acc
    return log_like, g_blank, g_label, g_dur


def _to_numpy(x):
    return x.detach().to("cpu", torch.float64).numpy()


class _TDTLattice(torch.autograd.Function):
    """Per-utterance negative log-likelihood from the cells' blank, label and duration log-probs."""

    @staticmethod
    def forward(ctx, blank_lp, label_lp, dur_lp, act_lens, label_lens, durations):
        want = any(ctx.needs_input_grad[:3])
        log_like, g_blank, g_label, g_dur = _lattice(
            _to_numpy(blank_lp),
            _to_numpy(label_lp),
            _to_numpy(dur_lp),
            act_lens.detach().cpu().numpy().astype(np.int64),
            label_lens.detach().cpu().numpy().astype(np.int64),
            np.asarray(durations, dtype=np.int64),
            want,
        )
        if want:

            def back(g, like):
                return torch.from_numpy(g).to(device=like.device, dtype=like.dtype)

            ctx.save_for_backward(back(g_blank, blank_lp), back(g_label, label_lp), back(g_dur, dur_lp))
        return torch.from_numpy(-log_like).to(device=blank_lp.device, dtype=blank_lp.dtype)

    @staticmethod
    def backward(ctx, grad_out):
        g_blank, g_label, g_dur = ctx.saved_tensors
        scale = -grad_out.view(-1, 1, 1)
        return g_blank * scale, g_label * scale, g_dur * scale.unsqueeze(-1), None, None, None


def _check_inputs(acts, labels, act_lens, label_lens, blank, n_dur):
    if acts.dim() != 4:
        raise ValueError(f"acts must be [B, T, U+1, V+1+D], got shape {tuple(acts.shape)}")
    batch, n_time, n_cells_u, width = acts.shape
    n_tokens = width - n_dur
    if n_dur < 1 or n_tokens < 1:
        raise ValueError(f"acts has {width} outputs, too few for {n_dur} durations and a blank")
    if not 0 <= blank < n_tokens:
        raise ValueError(f"blank {blank} is outside the {n_tokens} token outputs")
    if labels.dim() != 2 or labels.shape[0] != batch or labels.shape[1] < n_cells_u - 1:
        raise ValueError(f"labels must be [B={batch}, >= {n_cells_u - 1}], got shape {tuple(labels.shape)}")
    for name, lens, limit in (("act_lens", act_lens, n_time), ("label_lens", label_lens, n_cells_u - 1)):
        if lens.shape != (batch,):
            raise ValueError(f"{name} must be [B={batch}], got shape {tuple(lens.shape)}")
        if batch and (int(lens.min()) < 0 or int(lens.max()) > limit):
            raise ValueError(f"{name} must lie in [0, {limit}], got {lens.tolist()}")
    used = torch.arange(n_cells_u - 1, device=labels.device) < label_lens.to(labels.device).view(-1, 1)
    chosen = labels[:, : n_cells_u - 1][used]
    if chosen.numel() and (int(chosen.min()) < 0 or int(chosen.max()) >= n_tokens):
        raise ValueError(f"labels must lie in [0, {n_tokens}) within label_lens")


def tdt_loss(acts, labels, act_lens, label_lens, blank, durations, sigma=0.0, reduction="mean_batch"):
    """The TDT loss of a padded batch, with NeMo's TDTLossPytorch semantics.

    acts: [B, T, U+1, V+1+D] raw joint logits (tokens with blank at index ``blank``, then D
    duration logits); labels: [B, >= U] token ids; act_lens, label_lens: [B] valid frames and
    labels of each utterance. ``sigma`` is subtracted from the token log-probabilities (logit
    under-normalisation). ``reduction`` is one of 'mean_batch', 'mean' (each loss over its label
    count, then averaged), 'sum', 'mean_volume' (sum over the total label count) or 'none'/None
    (one loss per utterance).
    """
    if reduction not in REDUCTIONS:
        raise ValueError(f"reduction must be one of {REDUCTIONS}, got {reduction!r}")
    n_dur = len(durations)
    _check_inputs(acts, labels, act_lens, label_lens, blank, n_dur)
    n_cells_u = acts.shape[2]
    token_lp = torch.log_softmax(acts[..., :-n_dur], dim=-1)
    dur_lp = torch.log_softmax(acts[..., -n_dur:], dim=-1)
    blank_lp = token_lp[..., blank] - sigma
    # The label arcs leave cells u < U only; padding past label_lens is clamped to a valid index
    # and never read by the lattice.
    next_label = labels[:, : n_cells_u - 1].long().clamp(0, token_lp.shape[-1] - 1)
    index = next_label[:, None, :, None].expand(-1, acts.shape[1], -1, 1)
    label_lp = token_lp[:, :, : n_cells_u - 1].gather(-1, index).squeeze(-1) - sigma
    losses = _TDTLattice.apply(blank_lp, label_lp, dur_lp, act_lens, label_lens, tuple(durations))
    label_lens = label_lens.to(losses.device)
    if reduction == "mean_batch":
        return losses.mean()
    if reduction == "mean":
        return torch.div(losses, label_lens).mean()
    if reduction == "sum":
        return losses.sum()
    if reduction == "mean_volume":
        return losses.sum() / label_lens.sum()
    return losses


class TDTLoss(torch.nn.Module):
    """tdt_loss as a module with the call signature of NeMo's TDT losses.

    NeMo's RNNTLoss wrapper calls ``self._loss(acts=, labels=, act_lens=, label_lens=)`` after
    setting ``reduction`` to None, then reduces itself; any other caller gets ``reduction``.
    """

    def __init__(self, blank, durations, sigma=0.0, reduction="mean_batch"):
        super().__init__()
        if reduction not in REDUCTIONS:
            raise ValueError(f"reduction must be one of {REDUCTIONS}, got {reduction!r}")
        if not durations or any(int(d) < 0 for d in durations) or not any(int(d) > 0 for d in durations):
            raise ValueError(f"durations must be non-negative with at least one above 0, got {list(durations)}")
        self.blank = int(blank)
        self.durations = [int(d) for d in durations]
        self.sigma = float(sigma)
        self.reduction = reduction

    def forward(self, acts, labels, act_lens, label_lens):
        return tdt_loss(acts, labels, act_lens, label_lens, self.blank, self.durations, self.sigma, self.reduction)


def use_vectorised_tdt_loss(model, sigma=None, reduction=None):
    """Makes a NeMo TDT model (``loss.loss_name: tdt``) train on the CPU with TDTLoss.

    The model's RNNTLoss wrapper keeps its casting, trimming and reduction; only the numba-CUDA
    loss inside it is swapped, so ``training_step`` works through both the plain path and the
    fused joint (``fuse_loss_wer``), which holds the same wrapper. ``sigma`` defaults to the
    model's configured one and ``reduction`` to the wrapper's current one. The numba loss's
    ``omega`` (a share of plain RNN-T loss), ``fastemit_lambda`` and ``clamp`` are not applied.
    Returns the new TDTLoss.
    """
    wrapper = model.loss
    old = wrapper._loss
    durations = getattr(old, "durations", None)
    if not durations:
        raise ValueError("the model's loss has no TDT durations; is loss.loss_name 'tdt'?")
    if sigma is None:
        sigma = getattr(old, "sigma", 0.0)
    new = TDTLoss(blank=wrapper._blank, durations=durations, sigma=sigma, reduction="none")
    wrapper._loss = new
    if reduction is not None:
        if reduction not in ("mean_batch", "mean", "sum", "mean_volume"):
            raise ValueError(f"reduction must be one of mean_batch, mean, sum, mean_volume, got {reduction!r}")
        wrapper.reduction = reduction
    return new
