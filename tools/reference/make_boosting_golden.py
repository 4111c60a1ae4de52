#!/usr/bin/env python3
"""Writes tests/fixtures/parakeet-tiny/boosting.json: NeMo's greedy TDT decoding with its phrase
boosting tree on the tiny fixture model, and the tree's scores on a table of token sequences.

Vocabulary terms reach NeMo as Quillo boosts them: whitespace runs made one space, and each term
followed by the form a sentence starting with it writes (its first letter a capital) where that
form differs. NeMo has no such option of its own; what it checks is that Quillo's tree over the
same phrases, and the decoding with it, equal NeMo's.

For each clip, key-phrase list and alpha it records the tokens NeMo's own batched greedy decoding
("greedy_batch" with `greedy.boosting_tree` and `greedy.boosting_tree_alpha`) gives on the
clip's golden encoder output. A plain loop written here from NeMo's label-looping code must give
the same tokens; it also measures how narrowly each decision was won, and a case whose decisions
are closer than MIN_MARGIN is refused, so that rounding cannot flip a golden token.

Run with the NeMo venv:  /work/venvs/nemo/bin/python tools/reference/make_boosting_golden.py
"""

import argparse
import copy
import json
import logging
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import golden  # noqa: E402

CONTEXT_SCORE = 1.0
DEPTH_SCALING = 2.0
MAX_SYMBOLS = 10
MIN_MARGIN = 1e-3
CLIPS = ("short", "medium", "long")
ALPHAS = (0.1, 0.3, 1.0)

# Phrases the clips' tokens partly match (boosting changes the text) and phrases they never
# match (it must not); "the"/"then"/"hold the key" share prefixes with each other.
PHRASE_LISTS = {
    "den": ["den"],
    "tin": ["tin"],
    "dog-fox": ["dog", "fox"],
    "nested": ["the", "then", "hold the key", "den"],
    "unmatched": ["your", "of"],
}

# Lists given as a user types them: Quillo's own text path (normalising, tokenizing, the
# sentence-start forms) must build the tree NeMo builds from `sentence_start_forms(terms)`.
# The tiny tokenizer folds case, so here a capitalised form has the term's own tokens.
TERM_LISTS = {
    "multi-word": ["quick  brown fox", " lazy\tdog ", "let go", "river bank"],
    "capitals": ["Den", "TIN", "Hold The Key", "tin"],
}

# Terms whose sentence-start forms a cased tokenizer (the piece fixture's: nmt_nfkc, byte
# fallback) writes with other tokens; the tree is walked along both forms and others.
CASE_TOKENIZER = os.path.join("tokenizer-pieces", "tokenizer.model")
CASE_TERMS = ["kubectl", "iPhone", "New York Times", "élan", "Kubernetes  cluster", "3D printer"]
# Each walk's 360-label rows go into the file, so only the walks that tell something: both forms
# of a term, a form of another term, a phrase of several words, and one the tree only half knows.
CASE_WALKS = ["Kubectl", "kubectl", "IPhone", "New York Times", "Élan", "kubernetes cluster"]


def normalised(term: str) -> str:
    return " ".join(term.split())


def sentence_start(term: str) -> str:
    """The term with its first character in upper case, where that is one character."""
    if not term:
        return term
    capital = term[0].upper()
    return capital + term[1:] if len(capital) == 1 else term


def sentence_start_forms(terms, encode):
    """The phrases Quillo boosts for `terms`: each normalised term once (first spelling wins),
    then the sentence-start form of each whose tokens differ from the term's."""
    kept = []
    for term in map(normalised, terms):
        if term and term not in kept:
            kept.append(term)
    forms = []
    for term in kept:
        form = sentence_start(term)
        if form != term and encode(form) != encode(term):
            forms.append(form)
    return kept + forms

# Token sequences the tree is walked along for its score table: into a phrase and out again,
# a finished phrase and on, a phrase inside a longer one, and tokens no phrase has.
SCORE_LIST = ["the", "then", "there", "hold the key", "den", "d", "and the"]


def tree_model(tokenizer, phrases):
    from nemo.collections.asr.parts.context_biasing.boosting_graph_batched import (
        BoostingTreeModelConfig,
        GPUBoostingTreeModel,
    )

    cfg = BoostingTreeModelConfig(
        key_phrases_list=phrases, context_score=CONTEXT_SCORE, depth_scaling=DEPTH_SCALING, use_triton=False
    )
    return GPUBoostingTreeModel.from_config(cfg, tokenizer=tokenizer)


@torch.inference_mode()
def advance(tree, state: int):
    scores, states = tree.advance(torch.tensor([state], dtype=torch.long))
    return scores[0].clone(), states[0].clone()


def nemo_decode(model, original_cfg, encoder: np.ndarray, phrases, alpha: float):
    from omegaconf import open_dict

    cfg = copy.deepcopy(original_cfg)
    with open_dict(cfg):
        cfg.strategy = "greedy_batch"
        if phrases:
            cfg.greedy.boosting_tree = {
                "key_phrases_list": list(phrases),
                "context_score": CONTEXT_SCORE,
                "depth_scaling": DEPTH_SCALING,
                "use_triton": False,
            }
            cfg.greedy.boosting_tree_alpha = alpha
    model.change_decoding_strategy(cfg, verbose=False)
    return golden.nemo_greedy_tokens(model, encoder, encoder.shape[1])


@torch.inference_mode()
def plain_boosted_loop(model, encoder: np.ndarray, durations, tree, alpha: float):
    """Greedy TDT with the tree fused as NeMo does: the blank / non-blank decision and the duration
    from the joint alone; a non-blank label chosen by label scores + alpha x tree scores; the tree
    state follows the emitted labels. Returns the tokens, their frames and the smallest margin."""
    blank = model.decoder.blank_idx
    enc = torch.from_numpy(encoder).T
    out, _, state = golden.decoder_step(model, blank, None)
    tree_state = 0
    row, nexts = advance(tree, tree_state)
    tokens, frames = [], []
    margin = float("inf")

    def gap(values):
        top2 = torch.topk(values, 2).values
        return float(top2[0] - top2[1])

    t, last_emit_frame, emitted_here = 0, -1, 0
    length = encoder.shape[1]
    while t < length:
        logits = golden.joint_logits(model, enc[t], out)
        label = int(torch.argmax(logits[: blank + 1]))
        d = durations[int(torch.argmax(logits[blank + 1 :]))]
        margin = min(margin, gap(logits[: blank + 1]), gap(logits[blank + 1 :]))
        if label == blank:
            t += max(d, 1)
            continue
        fused = logits[:blank] + alpha * row
        label = int(torch.argmax(fused))
        margin = min(margin, gap(fused))
        tokens.append(label)
        frames.append(t)
        out, _, state = golden.decoder_step(model, label, state)
        tree_state = int(nexts[label])
        row, nexts = advance(tree, tree_state)
        if t == last_emit_frame:
            emitted_here += 1
        else:
            last_emit_frame, emitted_here = t, 1
        t += d
        if emitted_here >= MAX_SYMBOLS and t == last_emit_frame:
            t += 1
    return tokens, frames, margin


def clip_encoder(fixture: str, clip: str) -> np.ndarray:
    with open(os.path.join(fixture, "golden", clip + ".json")) as f:
        entry = json.load(f)["arrays"]["encoder"]
    return np.fromfile(os.path.join(fixture, "golden", entry["file"]), dtype="<f4").reshape(entry["shape"])


def walk(tree, sequence, vocab_size: int):
    state = 0
    rows = []
    row, nexts = advance(tree, state)
    rows.append([float(x) for x in row])
    for token in sequence:
        state = int(nexts[token])
        row, nexts = advance(tree, state)
        rows.append([float(x) for x in row])
    assert len(rows[0]) == vocab_size
    return rows


def case_score_table(fixtures: str):
    """NeMo's tree over CASE_TERMS and their sentence-start forms with a cased tokenizer."""
    from nemo.collections.common.tokenizers import SentencePieceTokenizer

    tokenizer = SentencePieceTokenizer(os.path.join(fixtures, CASE_TOKENIZER))
    phrases = sentence_start_forms(CASE_TERMS, tokenizer.text_to_ids)
    tree = tree_model(tokenizer, phrases)
    cases = []
    for text in CASE_WALKS:
        sequence = tokenizer.text_to_ids(text)
        cases.append({"text": text, "sequence": sequence, "rows": walk(tree, sequence, tokenizer.vocab_size)})
    return {
        "tokenizer": CASE_TOKENIZER,
        "vocab_size": tokenizer.vocab_size,
        "terms": CASE_TERMS,
        "phrases": phrases,
        "phrase_tokens": [tokenizer.text_to_ids(p) for p in phrases],
        "states": tree.num_states,
        "cases": cases,
    }


def score_table(tokenizer, vocab_size: int):
    """The tree's full score row after each prefix of each sequence, as NeMo's graph gives it."""
    tree = tree_model(tokenizer, SCORE_LIST)
    ids = {p: tokenizer.text_to_ids(p) for p in SCORE_LIST}
    sequences = [
        ids["then"] + ids["there"],
        ids["hold the key"] + ids["den"],
        ids["hold the key"][:4] + ids["den"],
        ids["and the"] + ids["then"][1:],
        ids["the"] + ids["d"] + ids["den"][1:],
        [7, 30, 2, 95] + ids["the"],
    ]
    cases = []
    for sequence in sequences:
        state = 0
        rows, states = [], [0]
        row, nexts = advance(tree, state)
        rows.append([float(x) for x in row])
        for token in sequence:
            state = int(nexts[token])
            states.append(state)
            row, nexts = advance(tree, state)
            rows.append([float(x) for x in row])
        assert len(rows[0]) == vocab_size
        cases.append({"sequence": sequence, "rows": rows})
    return {
        "phrases": SCORE_LIST,
        "phrase_tokens": [ids[p] for p in SCORE_LIST],
        "states": tree.num_states,
        "cases": cases,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.normpath(os.path.join(here, "..", "..", "tests", "fixtures", "parakeet-tiny"))
    parser.add_argument("--fixture", default=default)
    args = parser.parse_args()

    from nemo.collections.asr.models import EncDecRNNTBPEModel
    from nemo.utils import logging as nemo_logging

    nemo_logging.setLevel(logging.ERROR)
    model = EncDecRNNTBPEModel.restore_from(os.path.join(args.fixture, "tiny.nemo"), map_location="cpu")
    model.eval()
    tokenizer = model.tokenizer
    original_cfg = copy.deepcopy(model.cfg.decoding)
    durations = list(original_cfg.durations)

    lists = {}
    for name, phrases in PHRASE_LISTS.items():
        lists[name] = {"phrases": phrases, "phrase_tokens": [tokenizer.text_to_ids(p) for p in phrases]}
    for name, terms in TERM_LISTS.items():
        phrases = sentence_start_forms(terms, tokenizer.text_to_ids)
        lists[name] = {
            "terms": terms,
            "phrases": phrases,
            "phrase_tokens": [tokenizer.text_to_ids(p) for p in phrases],
        }

    decodings = []
    for clip in CLIPS:
        encoder = clip_encoder(args.fixture, clip)
        with open(os.path.join(args.fixture, "golden", clip + ".json")) as f:
            unboosted = json.load(f)["tokens"]
        plain = nemo_decode(model, original_cfg, encoder, None, 0.0)
        if plain != unboosted:
            raise RuntimeError(f"{clip}: NeMo's batched greedy {plain} differs from the golden tokens {unboosted}")
        for name, entry in lists.items():
            tree = tree_model(tokenizer, entry["phrases"])
            for alpha in ALPHAS:
                tokens = nemo_decode(model, original_cfg, encoder, entry["phrases"], alpha)
                loop_tokens, frames, margin = plain_boosted_loop(model, encoder, durations, tree, alpha)
                if loop_tokens != tokens:
                    raise RuntimeError(f"{clip}/{name}/{alpha}: plain loop {loop_tokens} differs from NeMo {tokens}")
                if margin < MIN_MARGIN:
                    print(f"skipped {clip} {name} alpha {alpha}: a decision won by {margin:g}")
                    continue
                text = tokenizer.ids_to_text(tokens)
                print(f"{clip} {name} alpha {alpha}: {'changed' if tokens != unboosted else 'same'} {text!r}")
                decodings.append(
                    {
                        "clip": clip,
                        "list": name,
                        "alpha": alpha,
                        "tokens": tokens,
                        "token_frames": frames,
                        "text": text,
                        "changed": tokens != unboosted,
                        "margin": margin,
                    }
                )

    document = {
        "context_score": CONTEXT_SCORE,
        "depth_scaling": DEPTH_SCALING,
        "vocab_size": tokenizer.vocab_size,
        "lists": lists,
        "decodings": decodings,
        "tree_scores": score_table(tokenizer, tokenizer.vocab_size),
        "case_tree_scores": case_score_table(os.path.dirname(os.path.normpath(args.fixture))),
    }
    golden.write_json(os.path.join(args.fixture, "boosting.json"), document)


if __name__ == "__main__":
    main()
