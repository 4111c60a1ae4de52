#!/usr/bin/env python3
"""Times the reference engines on the full-size random-weight checkpoint: NeMo (PyTorch)
preprocessor + encoder, and ONNX Runtime on NeMo's ONNX export of the encoder, for 2 s, 5 s and
15 s of speech inside the 240 000-sample window, with 1 and 2 threads. "window" feeds the whole
padded window (as the app does; NeMo and the export then compute all 188 encoder frames),
"trimmed" only the speech. ONNX Runtime is fed NeMo's mel features, so its column is the
encoder alone.

Each engine and thread count runs in a fresh child process, so load time and peak resident
memory are its own. The audio is the fixture's joined espeak-ng recording.

    /work/venvs/nemo/bin/python tools/reference/bench_reference.py [--json results.json]
"""

import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SPEECH = os.path.join(ROOT, "tests", "fixtures", "parakeet-tiny", "longform", "joined.wav")
WINDOW = 240_000
SECONDS = (2, 5, 15)


def read_speech(seconds: int) -> np.ndarray:
    with wave.open(os.environ.get("QUILLO_BENCH_SPEECH", SPEECH), "rb") as w:
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return pcm[: seconds * 16000].astype(np.float32) / np.float32(32768.0)


def timed(fn, runs: int) -> float:
    """Fastest wall time of fn over runs, after one warm-up call. The machine is shared, so the
    fastest run is the one least disturbed by other work; the median is kept in TIMES too."""
    fn()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    TIMES.append({"min": min(times), "median": statistics.median(times)})
    return min(times)


TIMES: list = []


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def window_input(seconds: int):
    audio = read_speech(seconds)
    padded = np.zeros((1, WINDOW), dtype=np.float32)
    padded[0, : len(audio)] = audio
    return padded, len(audio)


def run_nemo(checkpoint: str, threads: int, runs: int) -> dict:
    import torch

    torch.set_num_threads(threads)
    torch.set_num_interop_threads(1)
    from nemo.collections.asr.models import EncDecRNNTBPEModel

    start = time.perf_counter()
    model = EncDecRNNTBPEModel.restore_from(checkpoint, map_location="cpu")
    model.eval()
    load = time.perf_counter() - start
    result = {"load_s": load, "cases": {}}

    with torch.inference_mode():
        for seconds in SECONDS:
            padded, valid = window_input(seconds)
            signal = torch.from_numpy(padded)
            length = torch.tensor([valid])
            trimmed = signal[:, :valid].contiguous()
            mel, mel_len = model.preprocessor(input_signal=signal, length=length)
            case = {
                "preprocessor_s": timed(lambda: model.preprocessor(input_signal=signal, length=length), runs),
                "encoder_s": timed(lambda: model.encoder(audio_signal=mel, length=mel_len), runs),
                "window_s": timed(
                    lambda: model.encoder(audio_signal=model.preprocessor(input_signal=signal, length=length)[0], length=mel_len),
                    runs,
                ),
            }
            t_mel, t_len = model.preprocessor(input_signal=trimmed, length=length)
            case["trimmed_s"] = timed(
                lambda: model.encoder(audio_signal=model.preprocessor(input_signal=trimmed, length=length)[0], length=t_len),
                runs,
            )
            result["cases"][str(seconds)] = case

        blank = model.decoder.blank_idx
        layers, hidden = model.decoder.pred_rnn_layers, model.decoder.pred_hidden
        state = [torch.zeros(layers, 1, hidden), torch.zeros(layers, 1, hidden)]
        token = torch.tensor([[7]])
        result["decoder_step_s"] = timed(lambda: model.decoder.predict(token, state, add_sos=False, batch_size=1), runs * 20)
        enc_frame = torch.randn(model.cfg.encoder.d_model)
        dec_out = model.decoder.predict(torch.tensor([[blank]]), state, add_sos=False, batch_size=1)[0][0, 0]
        joint = model.joint
        result["joint_step_s"] = timed(lambda: joint.joint_net(joint.enc(enc_frame) + joint.pred(dec_out)), runs * 20)
    result["peak_rss_mb"] = peak_rss_mb()
    return result


def run_onnxruntime(onnx_path: str, checkpoint: str, threads: int, runs: int) -> dict:
    import onnxruntime as ort
    import torch

    torch.set_num_threads(threads)
    # The export takes mel features; make them with NeMo's own front end (its time is in the NeMo
    # column) before loading ONNX Runtime, so the peak memory is mostly the session's.
    mels = {}
    from nemo.collections.asr.modules import AudioToMelSpectrogramPreprocessor

    pre = AudioToMelSpectrogramPreprocessor(
        sample_rate=16000, normalize="per_feature", window_size=0.025, window_stride=0.01,
        window="hann", features=128, n_fft=512, log=True, frame_splicing=1, dither=1e-5, pad_to=0,
    ).eval()
    with torch.inference_mode():
        for seconds in SECONDS:
            padded, valid = window_input(seconds)
            mel, mel_len = pre(input_signal=torch.from_numpy(padded), length=torch.tensor([valid]))
            mels[seconds] = (mel.numpy(), mel_len.numpy())
    del pre

    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    start = time.perf_counter()
    session = ort.InferenceSession(onnx_path, options, providers=["CPUExecutionProvider"])
    load = time.perf_counter() - start
    names = [i.name for i in session.get_inputs()]
    result = {"load_s": load, "inputs": names, "cases": {}}
    for seconds in SECONDS:
        mel, mel_len = mels[seconds]
        valid = int(mel_len[0])
        trimmed = np.ascontiguousarray(mel[:, :, : valid + 1])
        feeds = {names[0]: mel, names[1]: mel_len}
        trimmed_feeds = {names[0]: trimmed, names[1]: mel_len}
        result["cases"][str(seconds)] = {
            "encoder_s": timed(lambda: session.run(None, feeds), runs),
            "trimmed_encoder_s": timed(lambda: session.run(None, trimmed_feeds), runs),
        }
    result["peak_rss_mb"] = peak_rss_mb()
    return result


def child(args) -> None:
    if args.engine == "nemo":
        result = run_nemo(args.checkpoint, args.threads, args.runs)
    else:
        result = run_onnxruntime(args.onnx, args.checkpoint, args.threads, args.runs)
    result["medians_s"] = [t["median"] for t in TIMES]
    print("RESULT " + json.dumps(result), flush=True)


def spawn(engine: str, threads: int, args) -> dict:
    command = [
        sys.executable, os.path.abspath(__file__), "--child", engine, "--threads", str(threads),
        "--runs", str(args.runs), "--checkpoint", args.checkpoint, "--onnx", args.onnx,
    ]
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), MKL_NUM_THREADS=str(threads), QUILLO_BENCH_SPEECH=args.speech)
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    for line in done.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    sys.stderr.write(done.stdout[-4000:] + done.stderr[-4000:])
    raise RuntimeError(f"{engine} with {threads} threads failed (exit {done.returncode})")


def table(results: dict) -> str:
    lines = [
        "| threads | speech | NeMo pre | NeMo enc | NeMo pre+enc (window) | NeMo pre+enc (trimmed) | ORT enc (window) | ORT enc (trimmed) |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for threads in sorted(results):
        nemo, ort = results[threads]["nemo"], results[threads]["onnxruntime"]
        for seconds in SECONDS:
            n, o = nemo["cases"][str(seconds)], ort["cases"][str(seconds)]
            lines.append(
                f"| {threads} | {seconds} s | {n['preprocessor_s'] * 1e3:.0f} ms | {n['encoder_s'] * 1e3:.0f} ms | "
                f"{n['window_s'] * 1e3:.0f} ms | {n['trimmed_s'] * 1e3:.0f} ms | "
                f"{o['encoder_s'] * 1e3:.0f} ms | {o['trimmed_encoder_s'] * 1e3:.0f} ms |"
            )
    lines += ["", "| threads | engine | load | peak RSS | decoder step | joint step |", "|---|---|---|---|---|---|"]
    for threads in sorted(results):
        nemo, ort = results[threads]["nemo"], results[threads]["onnxruntime"]
        lines.append(
            f"| {threads} | NeMo | {nemo['load_s']:.2f} s | {nemo['peak_rss_mb']:.0f} MB | "
            f"{nemo['decoder_step_s'] * 1e6:.0f} µs | {nemo['joint_step_s'] * 1e6:.0f} µs |"
        )
        lines.append(f"| {threads} | ONNX Runtime | {ort['load_s']:.2f} s | {ort['peak_rss_mb']:.0f} MB | – | – |")
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--checkpoint", default="/work/bigdata/full/parakeet-tdt-random-full.nemo")
    parser.add_argument("--onnx", default="/work/bigdata/full/onnx/encoder-model.onnx")
    parser.add_argument("--threads", type=int, nargs="*", default=[1, 2])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--json", help="also write the raw results here")
    parser.add_argument("--child", choices=["nemo", "onnxruntime"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        args.engine = args.child
        args.threads = args.threads[0]
        child(args)
        return
    for path in (args.checkpoint, args.onnx):
        if not os.path.exists(path):
            sys.exit(f"bench_reference.py: {path} is missing; run tools/reference/make_full_checkpoint.py")
    results = {}
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory() as tmp:
        # A private copy, so regenerating the fixtures meanwhile cannot pull the audio away.
        args.speech = shutil.copy(SPEECH, os.path.join(tmp, "speech.wav"))
        for threads in args.threads:
            results[threads] = {}
            for engine in ("nemo", "onnxruntime"):
                results[threads][engine] = spawn(engine, threads, args)
                print(f"{engine}, {threads} thread(s): {json.dumps(results[threads][engine])}", file=sys.stderr, flush=True)
    print(table(results))
    print(f"\nfastest of {args.runs} runs after a warm-up; load average {load_before:.1f} before, "
          f"{os.getloadavg()[0]:.1f} after ({os.cpu_count()} cores)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
