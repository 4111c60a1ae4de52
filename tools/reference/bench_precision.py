#!/usr/bin/env python3
"""Quillo at fp32, bf16 and int8 against ONNX Runtime fp32 and int8 on the same full-size
network, in one run, interleaved: preprocessor + encoder (a sequence of dictations, each at a
new length, then warm), load time and peak resident memory per set; quillo-transcribe end to
end (processingTime, peak RSS); ONNX Runtime's encoder on speech-length input (NeMo's export of
the same checkpoint, and `quantize_dynamic` of it); onnx-asr end to end when NeMo's full export
is given. Prints the CPU model and flags first: figures travel only as ratios at the same
precision and thread count.

    /work/venvs/nemo/bin/python tools/reference/bench_precision.py [--rounds 5]

Needs the Release build (`cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
-DQUILLO_BUILD_BENCH=ON`, targets PrecisionBench, quillo-transcribe, quillo-compile-model),
the checkpoint and encoder export of make_full_checkpoint.py, espeak-ng and sox. Everything it
makes goes under --work (never committed).
"""

import argparse
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import time

PRECISIONS = ["fp32", "bf16", "int8"]
FLAGS = ["avx2", "avx512f", "avx512_vnni", "avx_vnni", "avx512_bf16", "amx_bf16", "amx_int8"]


def cpu_description():
    model, flags = "unknown", set()
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name") and model == "unknown":
                model = line.split(":", 1)[1].strip()
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
    return model, [f for f in FLAGS if f in flags]


# Peak resident memory of the calling process in GB, from its own VmHWM. Not ru_maxrss: a child
# inherits its parent's (it carries over fork and exec), so every worker started from this
# driver would report at least the driver's own peak.
PEAK_RSS = """
def peak_rss_gb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1e6
"""


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def make_sets(args):
    compiler = os.path.join(args.build, "cli", "quillo-compile-model")
    for p in PRECISIONS:
        target = os.path.join(args.work, "sets", p)
        if os.path.exists(os.path.join(target, "parakeet_vocab.json")):
            continue
        start = time.time()
        run([compiler, "--precision", p, "--output", target, args.checkpoint])
        print(f"compiled the {p} set in {time.time() - start:.0f} s", flush=True)


def make_clips(args):
    """Speech of about 5 s and 15 s, at a few lengths each so that every file is a new length."""
    folder = os.path.join(args.work, "clips")
    os.makedirs(folder, exist_ok=True)
    text = ("Quillo turns what you say into text in the window you are typing in. " * 4)
    raw = os.path.join(folder, "speech.wav")
    if not os.path.exists(raw):
        run(["espeak-ng", "-v", "en-us", "-s", "160", "-w", raw + ".tmp.wav", text])
        run(["sox", raw + ".tmp.wav", "-r", "16000", "-c", "1", "-b", "16", raw])
        os.remove(raw + ".tmp.wav")
    clips = {}
    for seconds in args.lengths:
        clips[seconds] = []
        for k in range(args.files_per_length):
            length = seconds - 0.37 * k
            path = os.path.join(folder, f"{seconds}s-{k}.wav")
            if not os.path.exists(path):
                run(["sox", raw, path, "trim", "0", f"{length:.2f}", "pad", "0", "0"])
            clips[seconds].append(path)
    return clips


def quillo_encoder(args, precision, threads, dump=None):
    cmd = [os.path.join(args.build, "bench", "PrecisionBench"),
           os.path.join(args.work, "sets", precision), str(threads)]
    cmd += [str(s) for s in args.lengths] + ["--dictations", str(args.dictations)]
    if dump:
        os.makedirs(dump, exist_ok=True)
        cmd += ["--dump", dump]
    out = run(cmd, env=dict(os.environ, OMP_WAIT_POLICY="PASSIVE")).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def quillo_transcribe(args, precision, files):
    # GNU time runs the program as its own child, so %M is the program's own peak (time itself
    # is small), not this driver's inherited one.
    cmd = ["/usr/bin/time", "-f", "peak_rss_kb=%M",
           os.path.join(args.build, "cli", "quillo-transcribe"), "--model",
           os.path.join(args.work, "sets", precision), "--json"] + files
    done = run(cmd, env=dict(os.environ, OMP_WAIT_POLICY="PASSIVE"))
    results = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    rss = int(re.search(r"peak_rss_kb=(\d+)", done.stderr).group(1)) / 1e6
    return results, rss


ORT_WORKER = PEAK_RSS + r"""
import json, sys, time
import numpy as np, onnxruntime as ort
path, threads = sys.argv[1], int(sys.argv[2])
lengths = [int(s) for s in sys.argv[3].split(",")]
dictations = int(sys.argv[4])
options = ort.SessionOptions()
options.intra_op_num_threads = threads
options.inter_op_num_threads = 1
start = time.time()
session = ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])
load = time.time() - start
rng = np.random.default_rng(1)
offset = 0
for d in range(dictations):
    for seconds in lengths:
        offset += 3 * 160 + 7
        samples = seconds * 16000 - 8000 + offset % 8000
        frames = samples // 160 + 1
        mel = rng.standard_normal((1, 128, frames), dtype=np.float32)
        feed = {"audio_signal": mel, "length": np.array([frames], dtype=np.int64)}
        line = {"threads": threads, "speech_s": seconds, "load_s": load}
        for key in ("first", "warm"):
            cpu = time.process_time()
            start = time.time()
            session.run(None, feed)
            line[key] = {"encoder_ms": 1e3 * (time.time() - start),
                         "cpu_ms": 1e3 * (time.process_time() - cpu)}
        line["peak_rss_gb"] = peak_rss_gb()
        print(json.dumps(line), flush=True)
"""


def ort_encoder(args, model, threads):
    out = run([sys.executable, "-c", ORT_WORKER, model, str(threads),
               ",".join(str(s) for s in args.lengths), str(args.dictations)]).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def quantized_onnx(args):
    target = os.path.join(args.work, "onnx-int8", "encoder-int8.onnx")
    if not os.path.exists(target):
        from onnxruntime.quantization import QuantType, quantize_dynamic
        os.makedirs(os.path.dirname(target), exist_ok=True)
        start = time.time()
        quantize_dynamic(args.onnx, target, weight_type=QuantType.QInt8)
        print(f"quantised the ONNX encoder in {time.time() - start:.0f} s", flush=True)
    return target


def onnx_asr_end_to_end(args, files, quantization):
    worker = PEAK_RSS + r"""
import json, sys, time
import onnx_asr
start = time.time()
model = onnx_asr.load_model("nemo-parakeet-tdt-0.6b-v3", sys.argv[1],
                            quantization=None if sys.argv[2] == "fp32" else sys.argv[2])
load = time.time() - start
for path in sys.argv[3:]:
    start = time.time()
    model.recognize(path)
    print(json.dumps({"file": path, "seconds": time.time() - start, "load_s": load}), flush=True)
print(json.dumps({"peak_rss_gb": peak_rss_gb()}))
"""
    out = run([sys.executable, "-c", worker, args.onnx_asr, quantization] + files).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def edit_distance(a, b):
    row = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        previous, row[0] = row[0], i
        for j, y in enumerate(b, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, previous + (x != y))
    return row[-1]


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--checkpoint", default="/work/bigdata/parakeet-tdt-random-full.nemo")
    parser.add_argument("--onnx", default="/work/bigdata/parakeet-tdt-random-full-onnx/encoder.onnx")
    parser.add_argument("--onnx-asr", default="",
                        help="folder of NeMo's full ONNX export (this path has not been run yet)")
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--work", default="/work/bigdata/precision-bench")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dictations", type=int, default=2)
    parser.add_argument("--files-per-length", type=int, default=3)
    parser.add_argument("--lengths", type=int, nargs="+", default=[5, 15])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    args = parser.parse_args()

    model, flags = cpu_description()
    print(f"CPU: {model}; flags: {' '.join(flags)}; {os.cpu_count()} logical CPUs")
    print(f"load average at start: {os.getloadavg()}")
    make_sets(args)
    clips = make_clips(args)
    files = [f for k in range(args.files_per_length) for s in args.lengths for f in [clips[s][k]]]
    have_ort = os.path.exists(args.onnx)
    engines = [("quillo", p) for p in PRECISIONS]
    if have_ort:
        engines += [("ort", "fp32"), ("ort", "int8")]
        ort_models = {"fp32": args.onnx, "int8": quantized_onnx(args)}
    else:
        print(f"no ONNX export at {args.onnx}: ONNX Runtime left out")

    encoder = {}    # (engine, precision, threads, seconds) -> rows
    e2e = {}        # (engine, precision) -> {"first": [...], ...}
    for r in range(args.rounds):
        order = engines[r % len(engines):] + engines[:r % len(engines)]
        for threads in args.threads:
            for engine, precision in order:
                rows = (quillo_encoder(args, precision, threads) if engine == "quillo"
                        else ort_encoder(args, ort_models[precision], threads))
                for row in rows:
                    encoder.setdefault((engine, precision, threads, row["speech_s"]), []).append(row)
        for engine, precision in order:
            if engine != "quillo":
                continue
            results, rss = quillo_transcribe(args, precision, files)
            entry = e2e.setdefault(("quillo", precision), {"times": {}, "rss": [], "tokens": {}})
            entry["rss"].append(rss)
            for path, result in zip(files, results):
                entry["times"].setdefault(path, []).append(result["processingTime"])
                entry["tokens"][path] = [t["tokenId"] for t in result.get("tokenTimings", [])]
        if args.onnx_asr:
            for quantization in ("fp32", "int8"):
                rows = onnx_asr_end_to_end(args, files, quantization)
                entry = e2e.setdefault(("onnx-asr", quantization), {"times": {}, "rss": [],
                                                                   "tokens": {}})
                for row in rows:
                    if "file" in row:
                        entry["times"].setdefault(row["file"], []).append(row["seconds"])
                    else:
                        entry["rss"].append(row["peak_rss_gb"])
        print(f"round {r + 1} of {args.rounds} done; load average {os.getloadavg()[0]:.1f}",
              flush=True)

    print("\n## Preprocessor + encoder (Quillo) / encoder on speech-length mel (ONNX Runtime)")
    print("median over rounds and dictations; cpu = CPU time of all threads per call\n")
    print("| engine | precision | threads | speech | first call ms | warm ms | warm cpu ms | "
          "load s | peak RSS GB |")
    print("|---|---|---|---|---|---|---|---|---|")
    for (engine, precision, threads, seconds), rows in sorted(encoder.items()):
        first = median([x["first"].get("total_ms", x["first"].get("encoder_ms")) for x in rows])
        warm = median([x["warm"].get("total_ms", x["warm"].get("encoder_ms")) for x in rows])
        cpu = median([x["warm"]["cpu_ms"] for x in rows])
        print(f"| {engine} | {precision} | {threads} | {seconds} s | {first:.0f} | {warm:.0f} | "
              f"{cpu:.0f} | {median([x['load_s'] for x in rows]):.2f} | "
              f"{max(x['peak_rss_gb'] for x in rows):.2f} |")
    if have_ort:
        print("\nONNX Runtime warm time / Quillo warm time, same precision and threads "
              "(above 1: Quillo faster):\n")
        for p in ("fp32", "int8"):
            for threads in args.threads:
                for seconds in args.lengths:
                    q = encoder.get(("quillo", p, threads, seconds))
                    o = encoder.get(("ort", p, threads, seconds))
                    if q and o:
                        ratio = (median([x["warm"]["encoder_ms"] for x in o]) /
                                 median([x["warm"]["total_ms"] for x in q]))
                        cpu = (median([x["warm"]["cpu_ms"] for x in o]) /
                               median([x["warm"]["cpu_ms"] for x in q]))
                        print(f"- {p}, {threads} thread(s), {seconds} s: {ratio:.2f}x wall, "
                              f"{cpu:.2f}x CPU time")

    print("\n## End to end: processingTime per file, model loaded (2 threads)")
    print("The first file of a run is the first call of the process; every file is a new "
          "length.\n")
    print("| engine | precision | file | median s | peak RSS GB | tokens edit distance to fp32 |")
    print("|---|---|---|---|---|---|")
    reference = e2e.get(("quillo", "fp32"), {}).get("tokens", {})
    for (engine, precision), entry in sorted(e2e.items()):
        for path in files:
            tokens = entry["tokens"].get(path)
            distance = (f"{edit_distance(tokens, reference[path])} of {len(reference[path])}"
                        if tokens is not None and path in reference else "–")
            print(f"| {engine} | {precision} | {os.path.basename(path)} | "
                  f"{median(entry['times'].get(path, [])):.3f} | {max(entry['rss'] or [0]):.2f} | "
                  f"{distance} |")

    # Per-frame cosine similarity of the encoder output to fp32 on the same audio.
    import numpy as np
    dumps = {p: os.path.join(args.work, "dumps", p) for p in PRECISIONS}
    for p in PRECISIONS:
        quillo_encoder(argparse.Namespace(**{**vars(args), "dictations": 1}), p, 2, dumps[p])
    print("\n## Encoder output against fp32 (full-size random weights)\n")
    for p in ("bf16", "int8"):
        for seconds in args.lengths:
            a = np.fromfile(os.path.join(dumps["fp32"], f"{seconds}.f32"), dtype=np.float32)
            b = np.fromfile(os.path.join(dumps[p], f"{seconds}.f32"), dtype=np.float32)
            a, b = a.reshape(1024, -1), b.reshape(1024, -1)
            cos = (a * b).sum(0) / np.linalg.norm(a, axis=0) / np.linalg.norm(b, axis=0)
            rel = np.linalg.norm(a - b) / np.linalg.norm(a)
            print(f"- {p}, {seconds} s: per-frame cosine min {cos.min():.5f}, median "
                  f"{np.median(cos):.5f}; relative error {rel:.4f}")
    print(f"\nload average at the end: {os.getloadavg()}; python {platform.python_version()}")


if __name__ == "__main__":
    main()
