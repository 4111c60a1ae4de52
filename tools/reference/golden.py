"""Running a NeMo Parakeet TDT model step by step and writing what it computes to disk."""

import json
import os

import numpy as np
import torch


def write_arrays(folder: str, arrays: dict) -> dict:
    """Writes each array raw little-endian into folder and returns the JSON index of them."""
    os.makedirs(folder, exist_ok=True)
    index = {}
    for name, value in arrays.items():
        a = np.ascontiguousarray(value)
        if a.dtype == np.float64:
            a = a.astype(np.float32)
        if a.dtype == np.int64:
            a = a.astype(np.int32)
        a = a.astype(a.dtype.newbyteorder("<"))
        path = os.path.join(folder, name + ".bin")
        a.tofile(path)
        index[name] = {
            "dtype": {np.dtype("float32"): "float32", np.dtype("int32"): "int32"}[a.dtype],
            "shape": list(a.shape),
            "file": os.path.join(os.path.basename(folder), name + ".bin"),
        }
    return index


def write_json(path: str, value) -> None:
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f, indent=1)
        f.write("\n")
    os.replace(tmp, path)


@torch.inference_mode()
def mel_and_encoder(model, audio: np.ndarray, valid: int):
    signal = torch.from_numpy(audio).float().unsqueeze(0)
    length = torch.tensor([valid], dtype=torch.long)
    mel, mel_len = model.preprocessor(input_signal=signal, length=length)
    enc, enc_len = model.encoder(audio_signal=mel, length=mel_len)
    return mel[0].numpy(), int(mel_len[0]), enc[0].numpy(), int(enc_len[0])


@torch.inference_mode()
def decoder_step(model, token: int, state):
    """One prediction-network step; state None means the zero start state."""
    y = torch.tensor([[token]], dtype=torch.long)
    layers = model.decoder.pred_rnn_layers
    hidden = model.decoder.pred_hidden
    if state is None:
        state = (torch.zeros(layers, 1, hidden), torch.zeros(layers, 1, hidden))
    out, new_state = model.decoder.predict(y, list(state), add_sos=False, batch_size=1)
    return out[0, 0].clone(), (state[0].clone(), state[1].clone()), (new_state[0].clone(), new_state[1].clone())


@torch.inference_mode()
def joint_logits(model, encoder_frame: torch.Tensor, decoder_out: torch.Tensor) -> torch.Tensor:
    """The joint's raw logits (no log-softmax) for one encoder frame and one decoder output."""
    joint = model.joint
    z = joint.enc(encoder_frame) + joint.pred(decoder_out)
    return joint.joint_net(z)


def greedy_tdt(model, encoder: np.ndarray, enc_len: int, durations, max_symbols: int, record_steps: int = 8):
    """Plain greedy TDT decoding of one utterance, recording the first decoder and joint steps."""
    blank = model.decoder.blank_idx
    n_dur = len(durations)
    enc = torch.from_numpy(encoder).T  # [T, d_model]
    dec_steps = []
    joint_steps = []

    out, h_in, h_out = decoder_step(model, blank, None)
    dec_steps.append((blank, h_in, out, h_out))
    state = h_out

    tokens, frames, durs = [], [], []
    min_margin = float("inf")
    t = 0
    last_emit_frame, emitted_here = -1, 0
    while t < enc_len:
        logits = joint_logits(model, enc[t], out)
        token = int(torch.argmax(logits[: blank + 1]))
        dur_index = int(torch.argmax(logits[blank + 1 :]))
        for segment in (logits[: blank + 1], logits[blank + 1 :]):
            top2 = torch.topk(segment, 2).values
            min_margin = min(min_margin, float(top2[0] - top2[1]))
        if len(joint_steps) < record_steps:
            probs = torch.softmax(logits[: blank + 1], dim=0)
            joint_steps.append((enc[t].clone(), out.clone(), logits.clone(), token, float(probs[token]), dur_index))
        d = durations[dur_index]
        if token == blank:
            t += max(d, 1)
            continue
        tokens.append(token)
        frames.append(t)
        durs.append(d)
        out, h_in, h_out = decoder_step(model, token, state)
        if len(dec_steps) < record_steps:
            dec_steps.append((token, h_in, out, h_out))
        state = h_out
        if t == last_emit_frame:
            emitted_here += 1
        else:
            last_emit_frame, emitted_here = t, 1
        t += d
        if emitted_here >= max_symbols and t == last_emit_frame:
            t += 1
    assert n_dur == logits.shape[0] - blank - 1
    return tokens, frames, durs, dec_steps, joint_steps, min_margin


@torch.inference_mode()
def nemo_greedy_tokens(model, encoder: np.ndarray, enc_len: int):
    """NeMo's own batched greedy TDT decoding, to check the plain loop against."""
    enc = torch.from_numpy(encoder).unsqueeze(0)
    length = torch.tensor([enc_len], dtype=torch.long)
    result = model.decoding.rnnt_decoder_predictions_tensor(
        encoder_output=enc, encoded_lengths=length, return_hypotheses=True
    )
    hyps = result[0] if isinstance(result, tuple) else result
    hyp = hyps[0]
    seq = hyp.y_sequence
    return [int(x) for x in (seq.tolist() if hasattr(seq, "tolist") else seq)]


def golden_for_clip(model, audio: np.ndarray, durations, max_symbols: int, window: int | None, min_margin: float):
    """Every array the C++ tests compare against, for one clip."""
    mel, mel_len, enc, enc_len = mel_and_encoder(model, audio, len(audio))
    tokens, frames, durs, dec_steps, joint_steps, margin = greedy_tdt(model, enc, enc_len, durations, max_symbols)
    if margin < min_margin:
        raise RuntimeError(f"greedy decoding has an argmax decided by {margin:g}; retune the joint tilt")
    reference = nemo_greedy_tokens(model, enc, enc_len)
    if tokens != reference:
        raise RuntimeError(f"plain greedy loop {tokens} differs from NeMo's decoding {reference}")

    arrays = {
        "audio": audio.astype(np.float32),
        "mel": mel,
        "mel_length": np.array([mel_len], dtype=np.int32),
        "encoder": enc,
        "encoder_length": np.array([enc_len], dtype=np.int32),
        "decoder_targets": np.array([s[0] for s in dec_steps], dtype=np.int32),
        "decoder_h_in": np.stack([s[1][0][:, 0].numpy() for s in dec_steps]),
        "decoder_c_in": np.stack([s[1][1][:, 0].numpy() for s in dec_steps]),
        "decoder_out": np.stack([s[2].numpy() for s in dec_steps]),
        "decoder_h_out": np.stack([s[3][0][:, 0].numpy() for s in dec_steps]),
        "decoder_c_out": np.stack([s[3][1][:, 0].numpy() for s in dec_steps]),
        "joint_encoder_step": np.stack([s[0].numpy() for s in joint_steps]),
        "joint_decoder_step": np.stack([s[1].numpy() for s in joint_steps]),
        "joint_logits": np.stack([s[2].numpy() for s in joint_steps]),
        "joint_token": np.array([s[3] for s in joint_steps], dtype=np.int32),
        "joint_prob": np.array([s[4] for s in joint_steps], dtype=np.float32),
        "joint_duration": np.array([s[5] for s in joint_steps], dtype=np.int32),
    }
    if window is not None and len(audio) <= window:
        padded = np.zeros(window, dtype=np.float32)
        padded[: len(audio)] = audio
        _, p_mel_len, p_enc, p_enc_len = mel_and_encoder(model, padded, len(audio))
        arrays["padded_encoder"] = p_enc
        arrays["padded_encoder_length"] = np.array([p_enc_len], dtype=np.int32)
    return arrays, tokens, frames, durs


def parakeet_config_fields(model, durations, max_symbols: int) -> dict:
    """The model's hyperparameters under ParakeetConfig's C++ field names."""
    cfg = model.cfg
    pre, enc = cfg.preprocessor, cfg.encoder
    return {
        "sampleRate": int(pre.sample_rate),
        "melBands": int(pre.features),
        "fftSize": int(pre.n_fft),
        "windowLength": int(round(pre.window_size * pre.sample_rate)),
        "hopLength": int(round(pre.window_stride * pre.sample_rate)),
        "preemphasis": float(model.preprocessor.featurizer.preemph),
        "logGuard": float(2.0**-24),
        "normalizePerFeature": pre.normalize == "per_feature",
        "modelDim": int(enc.d_model),
        "layers": int(enc.n_layers),
        "heads": int(enc.n_heads),
        "feedForwardDim": int(enc.d_model * enc.ff_expansion_factor),
        "subsamplingFactor": int(enc.subsampling_factor),
        "subsamplingChannels": int(enc.subsampling_conv_channels),
        "convKernelSize": int(enc.conv_kernel_size),
        "xscaling": bool(enc.xscaling),
        "useBias": bool(enc.get("use_bias", True)),
        "predHidden": int(cfg.decoder.prednet.pred_hidden),
        "predLayers": int(cfg.decoder.prednet.pred_rnn_layers),
        "jointHidden": int(cfg.joint.jointnet.joint_hidden),
        "vocabularySize": int(model.decoder.blank_idx),
        "durations": [int(d) for d in durations],
        "maxSymbolsPerStep": int(max_symbols),
    }


def dump_state(model, folder: str, config_fields: dict) -> None:
    """The state dict as one raw weights file plus a JSON table of names, types, shapes, offsets."""
    os.makedirs(folder, exist_ok=True)
    tensors = []
    offset = 0
    tmp = os.path.join(folder, "weights.bin.tmp")
    with open(tmp, "wb") as f:
        for name, t in model.state_dict().items():
            a = t.detach().cpu().contiguous().numpy()
            if a.dtype not in (np.float32, np.int64):
                raise RuntimeError(f"unexpected dtype {a.dtype} for {name}")
            pad = (-offset) % 64  # keep every tensor 64-byte aligned, as in a mapped file
            f.write(b"\0" * pad)
            offset += pad
            data = a.astype(a.dtype.newbyteorder("<")).tobytes()
            f.write(data)
            tensors.append(
                {
                    "name": name,
                    "dtype": "float32" if a.dtype == np.float32 else "int64",
                    "shape": list(a.shape),
                    "offset": offset,
                    "nbytes": len(data),
                }
            )
            offset += len(data)
    os.replace(tmp, os.path.join(folder, "weights.bin"))
    write_json(os.path.join(folder, "manifest.json"), {"config": config_fields, "tensors": tensors})
