#!/usr/bin/env python3
"""Quillo at fp32, bf16 and int8 against ONNX Runtime fp32 and int8 on the same full-size
network, in one run, interleaved: preprocessor + encoder (a sequence of dictations, each at a
new length, then the same length again), load time and peak resident memory per set;
quillo-transcribe end to end (processingTime at a new length and warm, peak RSS); ONNX
Runtime's encoder on speech-length input (NeMo's export of the same checkpoint, and
`quantize_dynamic` of it); onnx-asr end to end on that export, fp32 and int8, as the engine a
Linux user would otherwise run. Prints the CPU model and flags first: figures travel only as
ratios at the same precision and thread count.

Each Quillo figure comes in two columns: "native" (this CPU's own instructions) and "avx2"
(oneDNN capped with ONEDNN_MAX_CPU_ISA=AVX2, which also caps Quillo's own kernel dispatch: what
a CPU without VNNI, bf16 or AMX runs, on sets compiled in that capped process). ONNX Runtime
has no such cap (its MLAS kernels pick the CPU's best instructions), so it runs natively in
both. Last, release-to-text after 30 s and 60 s dictations, with and without the windows
decoded while recording (BenchTranscribe), at int8 in both columns.

    /work/venvs/nemo/bin/python tools/reference/bench_precision.py [--rounds 5]

Needs the Release build (`cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
-DQUILLO_BUILD_BENCH=ON -DQUILLO_BUILD_APP=OFF`, targets PrecisionBench, BenchTranscribe,
quillo-transcribe, quillo-compile-model), the checkpoint and ONNX export of make_full_checkpoint.py, espeak-ng and
sox, and onnx-asr in its own environment (`python3 -m venv /work/venvs/peers &&
/work/venvs/peers/bin/pip install onnx-asr onnxruntime`; never in the product or CI).
Everything it makes goes under --work (never committed).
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
# What each instruction-set column runs: bf16 has no native kernels below AVX-512 BF16.
ISA_PRECISIONS = {"native": PRECISIONS, "avx2": ["fp32", "int8"]}
CAPPED = {"ONEDNN_MAX_CPU_ISA": "AVX2", "DNNL_MAX_CPU_ISA": "AVX2"}


def isa_env(isa):
    return {**os.environ, **CAPPED} if isa == "avx2" else None


def set_folder(args, precision, isa="native"):
    return os.path.join(args.work, "sets" if isa == "native" else f"sets-{isa}", precision)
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
    for isa in args.isas:
        for p in ISA_PRECISIONS[isa]:
            target = set_folder(args, p, isa)
            # A set compiled before Quillo named its own files counts too: opening it renames it.
            if any(os.path.exists(os.path.join(target, name))
                   for name in ("vocabulary.json", "parakeet_vocab.json")):
                continue
            start = time.time()
            run([compiler, "--precision", p, "--output", target, args.checkpoint],
                env=isa_env(isa))
            print(f"compiled the {p} set ({isa}) in {time.time() - start:.0f} s", flush=True)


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


def quillo_encoder(args, precision, threads, dump=None, isa="native"):
    cmd = [os.path.join(args.build, "bench", "PrecisionBench"), set_folder(args, precision, isa),
           str(threads)]
    cmd += [str(s) for s in args.lengths] + ["--dictations", str(args.dictations)]
    if dump:
        os.makedirs(dump, exist_ok=True)
        cmd += ["--dump", dump]
    out = run(cmd, env=isa_env(isa)).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def twice(files):
    """Every file twice in a row: the first call is at a length not seen before, the second warm."""
    return [f for path in files for f in (path, path)]


def quillo_transcribe(args, precision, files, isa="native"):
    # GNU time runs the program as its own child, so %M is the program's own peak (time itself
    # is small), not this driver's inherited one.
    cmd = ["/usr/bin/time", "-f", "peak_rss_kb=%M",
           os.path.join(args.build, "cli", "quillo-transcribe"), "--model",
           set_folder(args, precision, isa), "--json"] + twice(files)
    done = run(cmd, env=isa_env(isa))
    results = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    rss = int(re.search(r"peak_rss_kb=(\d+)", done.stderr).group(1)) / 1e6
    return results, rss


def release_to_text(args, isa):
    """BenchTranscribe's release-to-text table for the int8 set:
    {seconds: (whole recording after the release, windows decoded ahead, same text)}."""
    speech = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures",
                          "parakeet-tiny", "longform", "joined.wav")
    out = run([os.path.join(args.build, "bench", "BenchTranscribe"),
               set_folder(args, "int8", isa), speech, "3"], env=isa_env(isa)).stdout
    rows = {}
    for line in out.splitlines():
        found = re.match(r"\s+(\d+) s\s+([\d.]+) s\s+([\d.]+) s\s+(\d+)\s+(\w+)", line)
        if found:
            rows[int(found.group(1))] = (float(found.group(2)), float(found.group(3)),
                                         found.group(5))
    return rows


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


def onnx_asr_folder(args):
    """NeMo's export beside `quantize_dynamic` of its encoder and decoder-joint, named as
    onnx-asr looks for them ("encoder-model.int8.onnx", ...). The fp32 files are linked, not
    copied; the quantised ones are written under a temporary name first."""
    from onnxruntime.quantization import QuantType, quantize_dynamic

    folder = os.path.join(args.work, "onnx-asr")
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(args.onnx_export):
        link = os.path.join(folder, name)
        if not os.path.lexists(link):
            os.symlink(os.path.join(os.path.abspath(args.onnx_export), name), link)
    for part in ("encoder-model", "decoder_joint-model"):
        target = os.path.join(folder, f"{part}.int8.onnx")
        if not os.path.exists(target):
            start = time.time()
            quantize_dynamic(os.path.join(args.onnx_export, f"{part}.onnx"), target + ".tmp.onnx",
                             weight_type=QuantType.QInt8)
            os.replace(target + ".tmp.onnx", target)
            print(f"quantised {part} in {time.time() - start:.0f} s", flush=True)
    return folder


def onnx_asr_end_to_end(args, folder, files, quantization, threads):
    worker = PEAK_RSS + r"""
import json, sys, time
import onnx_asr, onnxruntime as ort
options = ort.SessionOptions()
options.intra_op_num_threads = int(sys.argv[3])
options.inter_op_num_threads = 1
start = time.time()
model = onnx_asr.load_model("nemo-parakeet-tdt-0.6b-v3", sys.argv[1],
                            quantization=None if sys.argv[2] == "fp32" else sys.argv[2],
                            sess_options=options, providers=["CPUExecutionProvider"])
load = time.time() - start
for path in sys.argv[4:]:
    start = time.time()
    text = model.recognize(path)
    print(json.dumps({"file": path, "seconds": time.time() - start, "load_s": load,
                      "text": text}), flush=True)
print(json.dumps({"peak_rss_gb": peak_rss_gb()}))
"""
    out = run([args.peers_python, "-c", worker, folder, quantization, str(threads)] +
              twice(files)).stdout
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
    parser.add_argument("--checkpoint", default="/work/bigdata/full/parakeet-tdt-random-full.nemo")
    parser.add_argument("--onnx-export", default="/work/bigdata/full/onnx",
                        help="NeMo's ONNX export of the same checkpoint (make_full_checkpoint.py)")
    parser.add_argument("--peers-python", default="/work/venvs/peers/bin/python",
                        help="a Python with onnx-asr and onnxruntime")
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--work", default="/work/bigdata/precision-bench")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dictations", type=int, default=2)
    parser.add_argument("--files-per-length", type=int, default=3)
    parser.add_argument("--lengths", type=int, nargs="+", default=[5, 15])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--isas", nargs="+", choices=list(ISA_PRECISIONS),
                        default=list(ISA_PRECISIONS))
    args = parser.parse_args()

    model, flags = cpu_description()
    print(f"CPU: {model}; flags: {' '.join(flags)}; {os.cpu_count()} logical CPUs")
    print(f"load average at start: {os.getloadavg()}")
    make_sets(args)
    clips = make_clips(args)
    files = [f for k in range(args.files_per_length) for s in args.lengths for f in [clips[s][k]]]
    have_onnx = os.path.exists(os.path.join(args.onnx_export, "encoder-model.onnx"))
    engines = [("quillo", p, isa) for isa in args.isas for p in ISA_PRECISIONS[isa]]
    if have_onnx:
        folder = onnx_asr_folder(args)
        ort_models = {"fp32": os.path.join(folder, "encoder-model.onnx"),
                      "int8": os.path.join(folder, "encoder-model.int8.onnx")}
        engines += [("ort", "fp32", "native"), ("ort", "int8", "native")]
    else:
        print(f"no ONNX export in {args.onnx_export}: ONNX Runtime and onnx-asr left out")
    have_onnx_asr = have_onnx and os.path.exists(args.peers_python)

    encoder = {}    # (engine, precision, isa, threads, seconds) -> rows
    e2e = {}        # (engine, precision, isa, threads) -> {"first": {path: [s]}, ...}

    def slot(key):
        return e2e.setdefault(key, {"first": {}, "warm": {}, "rss": [], "load": [],
                                    "tokens": {}, "text": {}})

    for r in range(args.rounds):
        order = engines[r % len(engines):] + engines[:r % len(engines)]
        for threads in args.threads:
            for engine, precision, isa in order:
                rows = (quillo_encoder(args, precision, threads, isa=isa) if engine == "quillo"
                        else ort_encoder(args, ort_models[precision], threads))
                for row in rows:
                    encoder.setdefault((engine, precision, isa, threads, row["speech_s"]),
                                       []).append(row)
        for engine, precision, isa in order:
            if engine == "quillo":
                # quillo-transcribe computes with one thread per core (2 here).
                results, rss = quillo_transcribe(args, precision, files, isa)
                entry = slot(("quillo", precision, isa, 2))
                for i, (path, result) in enumerate(zip(twice(files), results)):
                    entry["warm" if i % 2 else "first"].setdefault(path, []).append(
                        result["processingTime"])
                    entry["tokens"][path] = [t["tokenId"] for t in result.get("tokenTimings", [])]
                entry["rss"].append(rss)
            elif have_onnx_asr:
                for threads in args.threads:
                    rows = onnx_asr_end_to_end(args, folder, files, precision, threads)
                    entry = slot(("onnx-asr", precision, "native", threads))
                    for i, row in enumerate(row for row in rows if "file" in row):
                        entry["warm" if i % 2 else "first"].setdefault(row["file"], []).append(
                            row["seconds"])
                        entry["text"][row["file"]] = row["text"]
                        if i == 0:
                            entry["load"].append(row["load_s"])
                    entry["rss"] += [row["peak_rss_gb"] for row in rows if "peak_rss_gb" in row]
        print(f"round {r + 1} of {args.rounds} done; load average {os.getloadavg()[0]:.1f}",
              flush=True)

    print("\n## Preprocessor + encoder (Quillo) / encoder on speech-length mel (ONNX Runtime)")
    print("median over rounds and dictations; \"new length\": the first call at a length never "
          "seen before; cpu = CPU time of all threads per call\n")
    print("| engine | precision | instructions | threads | speech | new length ms | warm ms | "
          "warm cpu ms | load s | peak RSS GB |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for (engine, precision, isa, threads, seconds), rows in sorted(encoder.items()):
        first = median([x["first"].get("total_ms", x["first"].get("encoder_ms")) for x in rows])
        warm = median([x["warm"].get("total_ms", x["warm"].get("encoder_ms")) for x in rows])
        cpu = median([x["warm"]["cpu_ms"] for x in rows])
        print(f"| {engine} | {precision} | {isa} | {threads} | {seconds} s | {first:.0f} | "
              f"{warm:.0f} | "
              f"{cpu:.0f} | {median([x['load_s'] for x in rows]):.2f} | "
              f"{max(x['peak_rss_gb'] for x in rows):.2f} |")
    if have_onnx:
        print("\nONNX Runtime time / Quillo time, same precision and threads, preprocessor "
              "included for Quillo only (above 1: Quillo faster). ONNX Runtime runs natively in "
              "both columns, so the avx2 ratios set Quillo on AVX2 against ONNX Runtime with "
              "every instruction this CPU has: not the same work, a lower bound:\n")
        for isa, p in ((isa, p) for isa in args.isas for p in ("fp32", "int8")):
            for threads in args.threads:
                for seconds in args.lengths:
                    q = encoder.get(("quillo", p, isa, threads, seconds))
                    o = encoder.get(("ort", p, "native", threads, seconds))
                    if q and o:
                        ratio = (median([x["warm"]["encoder_ms"] for x in o]) /
                                 median([x["warm"]["total_ms"] for x in q]))
                        first = (median([x["first"]["encoder_ms"] for x in o]) /
                                 median([x["first"]["total_ms"] for x in q]))
                        cpu = (median([x["warm"]["cpu_ms"] for x in o]) /
                               median([x["warm"]["cpu_ms"] for x in q]))
                        print(f"- {isa}, {p}, {threads} thread(s), {seconds} s: {ratio:.2f}x "
                              f"wall warm, "
                              f"{first:.2f}x wall at a new length, {cpu:.2f}x CPU time warm")

    print("\n## End to end: seconds per file, model loaded")
    print("Quillo: processingTime of quillo-transcribe; onnx-asr: recognize() of the file. Each "
          "file is given twice in a row: \"new length\" is the first call (every file is a new "
          "length; the process's very first call is the first file), \"warm\" the second.\n")
    print("| engine | precision | instructions | threads | file | new length s | warm s | load s | "
          "peak RSS GB | tokens edit distance to Quillo fp32 |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    reference = e2e.get(("quillo", "fp32", "native", 2), {}).get("tokens", {})
    for (engine, precision, isa, threads), entry in sorted(e2e.items()):
        for path in files:
            tokens = entry["tokens"].get(path)
            distance = (f"{edit_distance(tokens, reference[path])} of {len(reference[path])}"
                        if tokens is not None and path in reference else "–")
            print(f"| {engine} | {precision} | {isa} | {threads} | {os.path.basename(path)} | "
                  f"{median(entry['first'].get(path, [])):.3f} | "
                  f"{median(entry['warm'].get(path, [])):.3f} | "
                  f"{median(entry['load']) if entry['load'] else float('nan'):.2f} | "
                  f"{max(entry['rss'] or [0]):.2f} | {distance} |")
    peer = e2e.get(("onnx-asr", "int8", "native", 2))
    if peer:
        print("\nonnx-asr int8 / Quillo int8, 2 threads, per file at a new length (onnx-asr "
              "native in both columns):\n")
        for isa in args.isas:
            mine = e2e.get(("quillo", "int8", isa, 2))
            if mine:
                ratios = [median(peer["first"].get(f, [])) / median(mine["first"].get(f, []))
                          for f in files]
                print(f"- {isa}: " + ", ".join(f"{os.path.basename(f)} {r:.2f}x"
                                               for f, r in zip(files, ratios)) +
                      f"; lowest {min(ratios):.2f}x")
    for (engine, precision, isa, threads), entry in sorted(e2e.items()):
        if entry["text"]:
            texts = {os.path.basename(p): t for p, t in entry["text"].items()}
            print(f"\n{engine} {precision} {threads} thread(s) text: {json.dumps(texts)[:300]}")

    print("\n## Release to text after a long dictation (BenchTranscribe, int8, 2 threads, median "
          "of 3)\n")
    print("| instructions | dictation | whole recording after the release | windows decoded "
          "while recording | same text |")
    print("|---|---|---|---|---|")
    for isa in args.isas:
        for seconds, (whole, ahead, same) in sorted(release_to_text(args, isa).items()):
            print(f"| {isa} | {seconds} s | {whole:.3f} s | {ahead:.3f} s | {same} |")

    if "native" not in args.isas:
        return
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
