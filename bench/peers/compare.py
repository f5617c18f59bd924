"""Transcribes one 30 s clip with the engine and with small peer recognisers, side
by side: the same samples, the same cores, the same thread counts, in one run.

Each recogniser runs in its own process per thread count, pinned with taskset
to the first N of the given cores. Every process loads its model (timed apart),
transcribes the clip once as a warm-up (not counted), then the parent asks the
processes in turn, one transcription at a time, rotating the order each round,
so a change in the machine's load falls on all of them alike.

    python3 bench/peers/compare.py --lib LIB --ct2-model DIR --ggml-model FILE ...
    (bench/peers/run.sh sets up the peers and passes these)
"""
import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SAMPLE_RATE = 16000
PAUSE_S = 0.3  # between runs, so no process's threads still spin in the next one's time


# ---------------------------------------------------------------- worker side

def make_ours(args, threads):
    sys.path.insert(0, str(REPO / "training"))
    from lirra_train.evaluate import EngineScorer
    archive = Path(args.archive).read_bytes()
    engine = EngineScorer(args.lib, archive)

    def run(samples):
        env = engine.envelope(samples, args.language, words=True)
        return env["text"], [(w["word"], w["start"], w["end"]) for w in env["words"]]
    return run


def make_faster_whisper(args, threads):
    from faster_whisper import WhisperModel
    model = WhisperModel(args.ct2_model, device="cpu", compute_type="int8", cpu_threads=threads, num_workers=1)

    def run(samples):
        segments, _ = model.transcribe(samples, language=args.language or None, beam_size=5, word_timestamps=True)
        segments = list(segments)  # the generator does the decoding
        words = [(w.word.strip(), round(w.start, 2), round(w.end, 2)) for s in segments for w in s.words]
        return "".join(s.text for s in segments).strip(), words
    return run


def make_whisper_cpp(args, threads, ggml_model):
    from pywhispercpp.model import Model
    # Beam search of 5; token timestamps, one word a segment (whisper.cpp's -ml 1 -sow).
    model = Model(ggml_model, params_sampling_strategy=1, redirect_whispercpp_logs_to=None,
                  n_threads=threads, language=args.language or "auto", print_progress=False,
                  print_realtime=False, beam_search={"beam_size": 5, "patience": -1.0},
                  token_timestamps=True, max_len=1, split_on_word=True)

    def run(samples):
        segments = model.transcribe(samples)
        words = [(s.text.strip(), s.t0 / 100, s.t1 / 100) for s in segments if s.text.strip()]
        return " ".join(w for w, _, _ in words), words
    return run


def worker(args):
    sys.path.insert(0, str(REPO / "training"))
    from lirra_train.evaluate import read_wav
    threads = args.worker_threads
    samples = read_wav(args.clip)[:int(args.seconds * SAMPLE_RATE)]
    kind = args.worker
    if kind == "faster-whisper":
        import faster_whisper  # noqa: F401  (imports are not part of the load time)
    elif kind != "ours":
        import pywhispercpp.model  # noqa: F401
    t = time.perf_counter()
    if kind == "ours":
        run = make_ours(args, threads)
    elif kind == "faster-whisper":
        run = make_faster_whisper(args, threads)
    else:
        run = make_whisper_cpp(args, threads, args.ggml_model[kind])
    load_s = time.perf_counter() - t
    t = time.perf_counter()
    text, words = run(samples)
    warm_s = time.perf_counter() - t
    print(json.dumps({"load_s": load_s, "warm_s": warm_s, "cpus": sorted(os.sched_getaffinity(0))}), flush=True)
    for line in sys.stdin:
        if line.strip() != "run":
            break
        t = time.perf_counter()
        text, words = run(samples)
        seconds = time.perf_counter() - t
        print(json.dumps({"seconds": seconds, "text": text, "words": words}), flush=True)


# ---------------------------------------------------------------- parent side

class Worker:
    def __init__(self, kind, threads, cores, args, log):
        env = dict(os.environ, QUENTA_THREADS=str(threads), OMP_NUM_THREADS=str(threads), CT2_VERBOSE="1")
        cmd = ["taskset", "-c", ",".join(map(str, cores)), sys.executable, __file__, "--worker", kind,
               "--worker-threads", str(threads)] + args.passed
        self.kind = kind
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True,
                                     env=env)
        self.ready = self.reply()
        self.runs = []

    def reply(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"{self.kind} stopped (see the log)")
        return json.loads(line)

    def run(self):
        self.proc.stdin.write("run\n")
        self.proc.stdin.flush()
        self.runs.append(self.reply())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def parse_cores(text):
    cores = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores += range(int(first), int(last or first) + 1)
    return cores


def peer_versions():
    from importlib.metadata import version
    out = {}
    for name in ("faster-whisper", "ctranslate2", "pywhispercpp"):
        try:
            out[name] = version(name)
        except Exception:
            out[name] = "not installed"
    return out


def whisper_cpp_system_info():
    try:
        import _pywhispercpp as pw
        return pw.whisper_print_system_info().strip()
    except Exception as e:
        return f"unknown ({e})"


def ctranslate2_backend(log):
    """The ISA and int8 product backend CTranslate2 chose (it says so with CT2_VERBOSE=1)."""
    seen = []
    for line in Path(log).read_text(errors="replace").splitlines():
        for key in ("Selected ISA", "GEMM_S8 backend", "Use Intel MKL"):
            if key in line:
                item = line.split("]")[-1].strip(" -")
                if item not in seen:
                    seen.append(item)
    return "; ".join(seen) or "unknown"


def cpu_name():
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


def measure(args, engines, log):
    cores = parse_cores(args.cores)
    results = {}
    for threads in args.threads:
        if threads > len(cores):
            raise SystemExit(f"{threads} threads need {threads} cores; --cores gives {len(cores)}")
        pinned = cores[:threads]
        workers = []
        for kind in engines:
            try:
                workers.append(Worker(kind, threads, pinned, args, log))
            except Exception as e:
                print(f"  {kind} at {threads} threads: {e}", file=sys.stderr)
        for r in range(args.reps):
            order = workers[r % len(workers):] + workers[:r % len(workers)]
            for w in order:
                if w.runs and w.runs[-1]["seconds"] > args.give_up:
                    continue  # figures from the runs it has; more would only take the session's time
                time.sleep(PAUSE_S)
                w.run()
        for w in workers:
            w.close()
            times = [x["seconds"] for x in w.runs]
            results[(w.kind, threads)] = {
                "load_s": w.ready["load_s"], "warm_s": w.ready["warm_s"], "cpus": w.ready["cpus"],
                "times": times, "runs": len(times), "min": min(times), "median": statistics.median(times),
                "text": w.runs[-1]["text"], "words": w.runs[-1]["words"],
                "same_text": all(x["text"] == w.runs[0]["text"] for x in w.runs)}
        print(f"  {threads} thread(s) on cores {pinned}: done", file=sys.stderr, flush=True)
    return results


def report(args, engines, results, started, load_before):
    print(f"# Side by side, {started} UTC")
    print(f"clip: {args.clip} cut to {args.seconds:.1f} s; language {args.language or '(detected)'}; "
          f"beam 5 and word timing for all; {args.reps} timed runs after one warm-up")
    print(f"machine: {cpu_name()}, {os.cpu_count()} logical processors; measured on cores {args.cores} "
          f"(N threads: the first N); load average {load_before} before, "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())} after")
    print(f"ours: {args.lib} (engine commit {args.engine_commit}), archive {args.archive}")
    print(f"peers: {peer_versions()}; faster-whisper model {args.ct2_model} (int8); "
          f"whisper.cpp models {args.ggml_model}")
    print(f"whisper.cpp build: {whisper_cpp_system_info()}")
    print(f"CTranslate2: {ctranslate2_backend(args.log)}")
    print()
    print("| recogniser | threads | load s | warm-up s | runs | min s | median s | RTF (median) | ours/peer (median) | ours/peer (min) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for threads in args.threads:
        base = results.get(("ours", threads))
        for kind in engines:
            r = results.get((kind, threads))
            if r is None:
                print(f"| {kind} | {threads} | failed | | | | | | | |")
                continue
            if base and kind != "ours":
                ratio = f"{base['median'] / r['median']:.2f} | {base['min'] / r['min']:.2f}"
            else:
                ratio = "— | —"
            print(f"| {kind} | {threads} | {r['load_s']:.3f} | {r['warm_s']:.2f} | {r['runs']} | {r['min']:.2f} | "
                  f"{r['median']:.2f} | {r['median'] / args.seconds:.3f} | {ratio} |")
    print()
    print(f"ours/peer below 0.50 means ours at least twice as fast. A recogniser whose run took over "
          f"{args.give_up:.0f} s was not run again (runs < {args.reps}).")
    print()
    print("## Transcripts (last run of the highest thread count; timed words: count, first three)")
    threads = max(args.threads)
    for kind in engines:
        r = results.get((kind, threads))
        if r is None:
            continue
        same = "" if r["same_text"] else " (the text differed between runs)"
        first = ", ".join(f"{w} {a:.2f}-{b:.2f}" for w, a, b in r["words"][:3])
        print(f"- {kind}{same}: {len(r['words'])} timed words ({first})")
        print(f"  > {r['text']}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--lib", default=str(REPO / "build/engine/libquenta.so"), help="the engine's shared library")
    p.add_argument("--archive", default=str(REPO / "models/lirra.qent"))
    p.add_argument("--engine-commit", default="unknown", help="the commit the library was built from")
    p.add_argument("--ct2-model", help="faster-whisper tiny, CTranslate2 int8 (folder)")
    p.add_argument("--ggml-model", action="append", default=[], metavar="NAME=FILE",
                   help="a whisper.cpp model, e.g. q5_1=ggml-tiny-q5_1.bin (repeatable)")
    p.add_argument("--clip", default=str(REPO / "samples/everyday-en.wav"))
    p.add_argument("--seconds", type=float, default=30.0)
    p.add_argument("--language", default="en", help="'' to let each recogniser detect it")
    p.add_argument("--threads", default="1,2,4")
    p.add_argument("--cores", default="11-14", help="the cores to pin to (taskset list)")
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--give-up", type=float, default=60.0, help="no further runs after one that took longer")
    p.add_argument("--log", default="/tmp/peers-compare.log", help="the processes' own messages")
    p.add_argument("--json", help="also write the figures here")
    p.add_argument("--worker", help=argparse.SUPPRESS)
    p.add_argument("--worker-threads", type=int, help=argparse.SUPPRESS)
    args = p.parse_args()
    models = dict(m.split("=", 1) for m in args.ggml_model)
    if args.worker:
        args.ggml_model = {f"whisper.cpp {k}": v for k, v in models.items()}
        return worker(args)

    args.threads = [int(x) for x in args.threads.split(",")]
    args.passed = ["--lib", args.lib, "--archive", args.archive, "--clip", args.clip, "--seconds", str(args.seconds),
                   "--language", args.language]
    engines = ["ours"]
    if args.ct2_model:
        args.passed += ["--ct2-model", args.ct2_model]
        engines.append("faster-whisper")
    for name, path in models.items():
        args.passed += ["--ggml-model", f"{name}={path}"]
        engines.append(f"whisper.cpp {name}")
    started = time.strftime("%Y-%m-%d %H:%M", time.gmtime())
    load_before = " ".join(f"{x:.1f}" for x in os.getloadavg())
    with open(args.log, "w") as log:
        results = measure(args, engines, log)
    report(args, engines, results, started, load_before)
    if args.json:
        Path(args.json).write_text(json.dumps(
            {f"{k} {t}": v for (k, t), v in results.items()}, indent=1))


if __name__ == "__main__":
    main()
