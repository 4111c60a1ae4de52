"""A fast token-and-duration transducer (TDT) loss for training on the CPU.

It computes exactly what NeMo's pure-PyTorch ``TDTLossPytorch`` computes, floor of -1000 on every
lattice cell included, but the forward (alpha) and backward (beta) recursions run in numba over a
few small arrays: the blank log-probability, the next label's log-probability and the duration
log-probabilities of every (t, u) cell. The big joint tensor is read once forward (the two
log-softmax normalisers of each cell) and written once backward (the gradient with respect to the
raw logits, through those log-softmaxes), and only inside each utterance's own T x (U+1) cells.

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


@numba.njit(cache=True)
def _cell_log_probs(acts, labels, act_lens, label_lens, blank, n_dur, sigma):
    """Log-softmaxes the token and duration logits of every cell inside an utterance and picks the
    three things the lattice needs: blank, next label and durations. Also returns each cell's two
    log-normalisers for the backward pass. Padding cells are skipped, so they cost nothing."""
    n_batch, n_time, n_cells_u, width = acts.shape
    n_tok = width - n_dur
    blank_lp = np.zeros((n_batch, n_time, n_cells_u))
    label_lp = np.zeros((n_batch, n_time, n_cells_u - 1))
    dur_lp = np.zeros((n_batch, n_time, n_cells_u, n_dur))
    tok_norm = np.zeros((n_batch, n_time, n_cells_u))
    dur_norm = np.zeros((n_batch, n_time, n_cells_u))
    for row in range(n_batch * n_time * n_cells_u):
        b = row // (n_time * n_cells_u)
        t = (row // n_cells_u) % n_time
        u = row % n_cells_u
        if t >= act_lens[b] or u > label_lens[b]:
            continue
        x = acts[b, t, u]
        tok_norm[b, t, u] = _log_sum_exp(x[:n_tok])
        dur_norm[b, t, u] = _log_sum_exp(x[n_tok:])
        blank_lp[b, t, u] = x[blank] - tok_norm[b, t, u] - sigma
        if u < label_lens[b]:
            label_lp[b, t, u] = x[labels[b, u]] - tok_norm[b, t, u] - sigma
        for n in range(n_dur):
            dur_lp[b, t, u, n] = x[n_tok + n] - dur_norm[b, t, u]
    return blank_lp, label_lp, dur_lp, tok_norm, dur_norm


@numba.njit(cache=True, inline="always")
def _log_sum_exp(x):
    top = x[0]
    for k in range(1, x.shape[0]):
        top = max(top, x[k])
    total = 0.0
    for k in range(x.shape[0]):
        total += math.exp(x[k] - top)
    return top + math.log(total)


@numba.njit(cache=True)
def _acts_grad(acts, labels, act_lens, label_lens, blank, n_dur, tok_norm, dur_norm, g_blank, g_label, g_dur, scale):
    """d loss / d acts from the lattice's gradients with respect to the picked log-probs: through a
    log-softmax, d(-lp_j)/dx_k = softmax_k - [j == k]. Padding cells get zero."""
    n_batch, n_time, n_cells_u, width = acts.shape
    n_tok = width - n_dur
    grad = np.empty(acts.shape, dtype=acts.dtype)
    for row in range(n_batch * n_time * n_cells_u):
        b = row // (n_time * n_cells_u)
        t = (row // n_cells_u) % n_time
        u = row % n_cells_u
        out = grad[b, t, u]
        if t >= act_lens[b] or u > label_lens[b]:
            out[:] = 0.0
            continue
        s = scale[b]
        x = acts[b, t, u]
        used = g_blank[b, t, u]
        if u < label_lens[b]:
            used += g_label[b, t, u]
        norm = tok_norm[b, t, u]
        for k in range(n_tok):
            out[k] = s * used * math.exp(x[k] - norm)
        out[blank] -= s * g_blank[b, t, u]
        if u < label_lens[b]:
            out[labels[b, u]] -= s * g_label[b, t, u]
        used_dur = 0.0
        for n in range(n_dur):
            used_dur += g_dur[b, t, u, n]
        norm = dur_norm[b, t, u]
        for n in range(n_dur):
            out[n_tok + n] = s * (used_dur * math.exp(x[n_tok + n] - norm) - g_dur[b, t, u, n])
    return grad


def _as_numpy(x, dtype):
    return x.detach().to("cpu", dtype).contiguous().numpy()


class _TDTFunction(torch.autograd.Function):
    """Per-utterance TDT loss straight from the raw joint logits, with its own backward."""

    @staticmethod
    def forward(ctx, acts, labels, act_lens, label_lens, blank, durations, sigma):
        work = torch.float64 if acts.dtype == torch.float64 else torch.float32
        x = _as_numpy(acts, work)
        lab = _as_numpy(labels, torch.int64)
        t_lens = _as_numpy(act_lens, torch.int64)
        u_lens = _as_numpy(label_lens, torch.int64)
        n_dur = len(durations)
        # Use no more threads than torch is allowed to.
        numba.set_num_threads(max(1, min(torch.get_num_threads(), numba.config.NUMBA_NUM_THREADS)))
        blank_lp, label_lp, dur_lp, tok_norm, dur_norm = _cell_log_probs(x, lab, t_lens, u_lens, blank, n_dur, sigma)
        want = ctx.needs_input_grad[0]
        log_like, g_blank, g_label, g_dur = _lattice(
            blank_lp, label_lp, dur_lp, t_lens, u_lens, np.asarray(durations, dtype=np.int64), want
        )
        if want:
            ctx.saved = (x, lab, t_lens, u_lens, blank, n_dur, tok_norm, dur_norm, g_blank, g_label, g_dur)
            ctx.acts_dtype = acts.dtype
            ctx.acts_device = acts.device
        return torch.from_numpy(-log_like).to(device=acts.device, dtype=acts.dtype)

    @staticmethod
    def backward(ctx, grad_out):
        scale = _as_numpy(grad_out, torch.float64)
        grad = _acts_grad(*ctx.saved, scale)
        del ctx.saved
        grad = torch.from_numpy(grad).to(device=ctx.acts_device, dtype=ctx.acts_dtype)
        return grad, None, None, None, None, None, None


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
    # The lattice reads labels only below label_lens; anything past that is padding.
    labels = labels[:, : n_cells_u - 1].long().clamp(0, acts.shape[-1] - n_dur - 1)
    losses = _TDTFunction.apply(acts, labels, act_lens, label_lens, int(blank), tuple(durations), float(sigma))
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
