"""Checks tdt_loss against NeMo's pure-PyTorch TDTLossPytorch, values and gradients.

Run with the NeMo venv:  /work/venvs/nemo/bin/python -m pytest tools/training/test_tdt_loss.py
"""

import os
import sys

import pytest
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reference"))

from tdt_loss import TDTLoss, tdt_loss  # noqa: E402

torch.set_num_threads(2)


def reference_loss_class():
    """NeMo's TDTLossPytorch with its lattice on the inputs' device and dtype instead of CUDA."""
    from nemo.collections.asr.losses.rnnt_pytorch import TDTLossPytorch

    class Reference(TDTLossPytorch):
        def compute_forward_prob(self, acts, duration_acts, labels, act_lens, label_lens):
            # The body of TDTLossPytorch.compute_forward_prob with `.cuda()` and the float32
            # lattice replaced by the inputs' device and dtype; the arithmetic is untouched.
            B, T, U, _ = acts.shape
            log_alpha = torch.zeros(B, T, U, dtype=acts.dtype, device=acts.device)
            for b in range(B):
                for t in range(T):
                    for u in range(U):
                        if u == 0:
                            if t == 0:
                                log_alpha[b, t, u] = 0.0
                            else:
                                log_alpha[b, t, u] = -1000.0
                                for n, l in enumerate(self.durations):
                                    if t - l >= 0 and l > 0:
                                        tmp = (
                                            log_alpha[b, t - l, u]
                                            + acts[b, t - l, u, self.blank]
                                            + duration_acts[b, t - l, u, n]
                                        )
                                        log_alpha[b, t, u] = self.logsumexp(tmp, 1.0 * log_alpha[b, t, u])
                        else:
                            log_alpha[b, t, u] = -1000.0
                            for n, l in enumerate(self.durations):
                                if t - l >= 0:
                                    if l > 0:
                                        tmp = (
                                            log_alpha[b, t - l, u]
                                            + acts[b, t - l, u, self.blank]
                                            + duration_acts[b, t - l, u, n]
                                        )
                                        log_alpha[b, t, u] = self.logsumexp(tmp, 1.0 * log_alpha[b, t, u])
                                    tmp = (
                                        log_alpha[b, t - l, u - 1]
                                        + acts[b, t - l, u - 1, labels[b, u - 1]]
                                        + duration_acts[b, t - l, u - 1, n]
                                    )
                                    log_alpha[b, t, u] = self.logsumexp(tmp, 1.0 * log_alpha[b, t, u])
            log_probs = []
            for b in range(B):
                tt = torch.tensor(-1000.0, dtype=acts.dtype, device=acts.device)
                for n, l in enumerate(self.durations):
                    if act_lens[b] - l >= 0 and l > 0:
                        bb = (
                            log_alpha[b, act_lens[b] - l, label_lens[b]]
                            + acts[b, act_lens[b] - l, label_lens[b], self.blank]
                            + duration_acts[b, act_lens[b] - l, label_lens[b], n]
                        )
                        tt = self.logsumexp(bb, 1.0 * tt)
                log_probs.append(tt)
            return torch.stack(log_probs), log_alpha

    return Reference


def make_batch(seed, act_lens, label_lens, vocab, n_dur, dtype, scale=2.0):
    """Random logits [B, max T, max U + 1, vocab + 1 + n_dur] and labels in [0, vocab)."""
    gen = torch.Generator().manual_seed(seed)
    batch = len(act_lens)
    n_time, n_labels = max(act_lens), max(label_lens)
    acts = scale * torch.randn(batch, n_time, n_labels + 1, vocab + 1 + n_dur, generator=gen, dtype=dtype)
    labels = torch.randint(0, vocab, (batch, n_labels), generator=gen)
    # Padding past each transcript gets the pad id NeMo's data loaders use.
    for b, u_len in enumerate(label_lens):
        labels[b, u_len:] = 0
    return acts, labels, torch.tensor(act_lens), torch.tensor(label_lens)


def loss_and_grad(fn, acts, *rest):
    acts = acts.clone().requires_grad_(True)
    loss = fn(acts, *rest)
    loss.backward(torch.ones_like(loss))
    return loss.detach(), acts.grad


# act_lens, label_lens, vocab, durations, sigma
CASES = [
    ([5], [3], 4, [0, 1, 2, 3, 4], 0.0),
    ([6, 4, 3], [2, 4, 1], 5, [0, 1, 2, 3, 4], 0.05),
    ([4, 6], [3, 2], 3, [0, 1, 2], 0.0),
    ([7, 2, 5], [3, 1, 0], 6, [0, 1, 2], 0.05),
    # More labels than frames: only duration-0 label arcs can carry them.
    ([2, 3], [5, 4], 4, [0, 1, 2, 3, 4], 0.05),
    # Empty transcripts: blanks only.
    ([4, 1], [0, 0], 3, [0, 1, 2, 3, 4], 0.0),
    # Without duration 0 a transcript longer than the frames is impossible: the floor decides.
    ([3, 5], [4, 2], 4, [1, 2], 0.0),
    # A single duration: plain one-frame-per-blank transducer without label-only steps.
    ([4, 3], [2, 2], 3, [1], 0.0),
]


@pytest.mark.parametrize("dtype,atol", [(torch.float32, 1e-4), (torch.float64, 1e-9)])
@pytest.mark.parametrize("act_lens,label_lens,vocab,durations,sigma", CASES)
def test_matches_reference(act_lens, label_lens, vocab, durations, sigma, dtype, atol):
    acts, labels, t_lens, u_lens = make_batch(7 + len(act_lens), act_lens, label_lens, vocab, len(durations), dtype)
    reference = reference_loss_class()(blank=vocab, durations=durations, reduction="none", sigma=sigma)
    ours = TDTLoss(blank=vocab, durations=durations, sigma=sigma, reduction="none")
    want, want_grad = loss_and_grad(reference, acts, labels, t_lens, u_lens)
    got, got_grad = loss_and_grad(ours, acts, labels, t_lens, u_lens)
    assert torch.isfinite(got).all()
    assert got.dtype == dtype and got_grad.dtype == dtype
    torch.testing.assert_close(got, want, atol=atol, rtol=atol)
    torch.testing.assert_close(got_grad, want_grad, atol=atol, rtol=atol)


@pytest.mark.parametrize("reduction", ["mean_batch", "mean", "sum", "mean_volume"])
def test_reductions_match_reference(reduction):
    durations = [0, 1, 2, 3, 4]
    acts, labels, t_lens, u_lens = make_batch(3, [6, 4, 5], [3, 1, 2], 4, len(durations), torch.float64)
    reference = reference_loss_class()(blank=4, durations=durations, reduction=reduction, sigma=0.05)
    want, want_grad = loss_and_grad(reference, acts, labels, t_lens, u_lens)
    got, got_grad = loss_and_grad(
        lambda *a: tdt_loss(*a, blank=4, durations=durations, sigma=0.05, reduction=reduction),
        acts,
        labels,
        t_lens,
        u_lens,
    )
    assert got.shape == ()
    torch.testing.assert_close(got, want, atol=1e-9, rtol=1e-9)
    torch.testing.assert_close(got_grad, want_grad, atol=1e-9, rtol=1e-9)


def test_padding_does_not_change_an_utterance():
    """An utterance's loss and gradients are the same alone and inside a bigger padded batch."""
    durations = [0, 1, 2, 3, 4]
    acts, labels, t_lens, u_lens = make_batch(11, [9, 4], [5, 2], 6, len(durations), torch.float32)
    loss = TDTLoss(blank=6, durations=durations, sigma=0.05, reduction="none")
    both, both_grad = loss_and_grad(loss, acts, labels, t_lens, u_lens)
    alone, alone_grad = loss_and_grad(loss, acts[1:, :4, :3], labels[1:, :2], t_lens[1:], u_lens[1:])
    torch.testing.assert_close(both[1:], alone, atol=1e-5, rtol=1e-5)
    torch.testing.assert_close(both_grad[1:, :4, :3], alone_grad, atol=1e-6, rtol=1e-6)
    assert both_grad[1, 4:].abs().max() == 0 and both_grad[1, :, 3:].abs().max() == 0


def test_long_utterance_stays_finite_in_float32():
    """Hundreds of frames and labels: a log-likelihood in the thousands keeps usable gradients."""
    durations = [0, 1, 2, 3, 4]
    acts, labels, t_lens, u_lens = make_batch(5, [300], [120], 40, len(durations), torch.float32, scale=4.0)
    loss, grad = loss_and_grad(TDTLoss(blank=40, durations=durations, reduction="none"), acts, labels, t_lens, u_lens)
    assert torch.isfinite(loss).all() and loss.item() > 500
    assert torch.isfinite(grad).all()
    # Each cell's token and duration gradients sum to zero through their log-softmaxes.
    torch.testing.assert_close(grad[..., :41].sum(-1), torch.zeros(grad.shape[:3]), atol=1e-5, rtol=0)


@pytest.mark.parametrize(
    "change,message",
    [
        (dict(act_lens=torch.tensor([7, 2])), "act_lens"),
        (dict(label_lens=torch.tensor([4, 1])), "label_lens"),
        (dict(labels=torch.tensor([[1, 9, 0], [2, 0, 0]])), "labels"),
        (dict(acts=torch.zeros(2, 6, 4)), "acts"),
        (dict(reduction="avg"), "reduction"),
    ],
)
def test_bad_input_is_refused(change, message):
    args = dict(
        acts=torch.zeros(2, 6, 4, 3 + 1 + 3),
        labels=torch.tensor([[1, 2, 0], [2, 0, 0]]),
        act_lens=torch.tensor([6, 2]),
        label_lens=torch.tensor([3, 1]),
        blank=3,
        durations=[0, 1, 2],
        reduction="none",
    )
    args.update(change)
    with pytest.raises(ValueError, match=message):
        tdt_loss(**args)


@pytest.fixture(scope="module")
def tokenizer_dir(tmp_path_factory):
    from make_tiny_fixture import train_tokenizer

    out = str(tmp_path_factory.mktemp("tokenizer"))
    train_tokenizer(out)
    return out


@pytest.mark.parametrize("fused", [True, False], ids=["fused-joint", "plain-joint"])
def test_nemo_tdt_model_trains_on_cpu(tokenizer_dir, fused):
    """A tiny Parakeet-shaped NeMo model runs training_step on the CPU with the swapped-in loss,
    and 20 steps on one repeated batch bring its loss well down."""
    from types import SimpleNamespace

    from nemo.collections.asr.models import EncDecRNNTBPEModel
    from parakeet_config import TINY, build_config
    from tdt_loss import use_vectorised_tdt_loss

    torch.manual_seed(0)
    cfg = build_config(TINY, tokenizer_dir)
    cfg.joint.fuse_loss_wer = fused
    model = EncDecRNNTBPEModel(cfg=cfg)
    loss = use_vectorised_tdt_loss(model, sigma=0.05, reduction="mean_batch")
    assert model.loss._loss is loss and loss.durations == [0, 1, 2, 3, 4] and loss.blank == model.loss._blank
    if fused:
        assert model.joint.loss is model.loss

    # training_step reads the step and learning rate from the trainer and logs; a bare stand-in
    # is enough outside Lightning's fit loop. The training WER (a greedy decode) is never due.
    model._trainer = SimpleNamespace(global_step=0, log_every_n_steps=10**9)
    model.log_dict = lambda *args, **kwargs: None
    model._optimizer = torch.optim.Adam(model.parameters(), lr=3e-3)

    texts = ["the quick brown fox", "hello world"]
    tokens = [model.tokenizer.text_to_ids(text) for text in texts]
    transcript = torch.zeros(len(tokens), max(map(len, tokens)), dtype=torch.long)
    for i, ids in enumerate(tokens):
        transcript[i, : len(ids)] = torch.tensor(ids)
    batch = (
        0.1 * torch.randn(2, 24000),
        torch.tensor([24000, 17000]),
        transcript,
        torch.tensor([len(ids) for ids in tokens]),
    )
    model.train()
    losses = []
    for step in range(20):
        model._optimizer.zero_grad()
        value = model.training_step(batch, step)["loss"]
        value.backward()
        model._optimizer.step()
        losses.append(value.item())
    assert all(map(lambda v: v == v and v < float("inf"), losses))
    assert losses[-1] < 0.7 * losses[0], losses
