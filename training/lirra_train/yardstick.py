"""Transcripts of an evaluation set by our model or by an outside recogniser, one TSV per
(model, set), for the evaluation report (`report.py`).

    /usr/bin/python3 -m lirra_train.yardstick --model ours --archive ../models/lirra.qent --set real-dev
    /work/venv/bin/python -m lirra_train.yardstick --model openai/whisper-tiny --set neural-test

Sets: `synthetic-test` (the toolkit's test split, every clip), `neural-test` and
`neural-valid` (the neural voices' held-out speakers, `<work>/voices-eval/<split>`) and
`real-dev` (the real recordings). Ours is scored by `evaluate --reference`, the engine's
decoding rule, whose printed hypotheses are kept. The outside recognisers (whisper, through
transformers on the CPU) only measure: their transcripts are never training text, never
filter a clip and never choose anything that ships. They detect the language themselves,
as ours does. Output: `<work>/reports/hyps/<model>/<set>.tsv` with name, language,
detected language, seconds, hypothesis, reference.
"""
import argparse
import os
import random
import re
import subprocess
import sys
from pathlib import Path

import numpy as np

from . import SAMPLE_RATE, work_dir

SETS = ("synthetic-test", "neural-test", "neural-valid", "real-dev")
REAL_DEV = Path(__file__).resolve().parents[2] / ".." / "shared" / "data" / "real-dev"
HEADER = "name\tlang\thyp_lang\tseconds\thyp\tref"


def real_dev_folder() -> Path:
    return Path(os.environ.get("LIRRA_REAL_DEV", REAL_DEV)).resolve()


def set_folder(name, work) -> Path:
    """The WAV folder of a set (None for the synthetic test split, read from its shards)."""
    if name == "real-dev":
        return real_dev_folder()
    if name.startswith("neural-"):
        return Path(work) / "voices-eval" / name.split("-", 1)[1]
    return None


def set_items(name, work, per_language=0, seed=17):
    """(name, float32 samples, language, reference) of every clip of a set, or of a fixed
    random sample of per_language clips of each language (0: all)."""
    from .evaluate import list_items, read_wav, split_items
    if name == "synthetic-test":
        found = [(n, lambda s=s: s, lang, ref) for n, s, lang, ref, _ in split_items("test", 100000, work=work)]
    else:
        folder = set_folder(name, work)
        if not (folder / "manifest.tsv").exists():
            raise SystemExit(f"{name}: no {folder}/manifest.tsv")
        found = [(wav.name, lambda w=wav: read_wav(w), lang, ref) for wav, lang, ref in list_items(folder, None)]
    if per_language:
        rng = random.Random(seed)
        chosen = set()
        for lang in sorted({f[2] for f in found}):
            names = [f[0] for f in found if f[2] == lang]
            chosen.update(rng.sample(names, min(per_language, len(names))))
        found = [f for f in found if f[0] in chosen]
    for item_name, load, lang, ref in found:
        yield item_name, load(), lang, ref


def model_slug(model: str) -> str:
    return model.split("/")[-1]


def out_path(work, model, set_name) -> Path:
    return Path(work) / "reports" / "hyps" / model_slug(model) / f"{set_name}.tsv"


def write_rows(path: Path, rows):
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(".partial")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(HEADER + "\n")
        for r in rows:
            f.write("\t".join(str(v).replace("\t", " ").replace("\n", " ") for v in r) + "\n")
    os.replace(tmp, path)


def read_rows(path: Path):
    """Dicts of a transcript TSV."""
    lines = Path(path).read_text(encoding="utf-8").splitlines()
    keys = lines[0].split("\t")
    return [dict(zip(keys, line.split("\t"))) for line in lines[1:] if line]


_SHOWN = re.compile(r"^(?P<name>[^\t]+)\t(?P<lang>\w+)->(?P<got>\S*)\t(?P<seconds>[\d.]+) s\t(?P<hyp>.*)$")


def parse_shown(text: str):
    """(name, lang, detected, seconds, hypothesis, reference) from `evaluate --show` output."""
    rows, pending = [], None
    for line in text.splitlines():
        m = _SHOWN.match(line)
        if m:
            pending = m
            continue
        if pending is not None and line.startswith("\tref\t"):
            rows.append((pending["name"], pending["lang"], pending["got"], pending["seconds"], pending["hyp"],
                         line[len("\tref\t"):]))
            pending = None
    return rows


def run_ours(args, work):
    """Our archive through `evaluate --reference --show` (Debian's python3, which has the
    toolkit's torch), its hypotheses parsed back."""
    cmd = [args.python or sys.executable, "-m", "lirra_train.evaluate", "--reference", "--archive", args.archive,
           "--threads", "1", "--processes", str(args.processes), "--show"]
    if args.set == "synthetic-test":
        cmd += ["--split", "test", "--per-language", "100000", "--work", str(work)]
    else:
        cmd += ["--data", str(set_folder(args.set, work))]
    done = subprocess.run(cmd, cwd=Path(__file__).resolve().parents[1], capture_output=True, text=True)
    if done.returncode:
        raise SystemExit(f"evaluate failed ({done.returncode}):\n{done.stderr[-2000:]}")
    rows = parse_shown(done.stdout)
    if not rows:
        raise SystemExit(f"evaluate printed no hypotheses:\n{done.stdout[-2000:]}")
    return rows


class Whisper:
    """A whisper checkpoint from the model hub, greedy, the language detected by the model."""

    def __init__(self, name, threads=1):
        import torch
        from transformers import WhisperForConditionalGeneration, WhisperProcessor
        torch.set_num_threads(threads)
        self.torch = torch
        self.processor = WhisperProcessor.from_pretrained(name)
        self.model = WhisperForConditionalGeneration.from_pretrained(name).eval()
        tokenizer = self.processor.tokenizer
        self.language_ids = {tokenizer.convert_tokens_to_ids(f"<|{code}|>"): code
                             for code in ("en", "de", "fr", "es", "it", "nl", "pl")}

    def __call__(self, clips):
        """(text, detected language) of each clip (float32 16 kHz, at most 30 s heard)."""
        features = self.processor([c[: 30 * SAMPLE_RATE] for c in clips], sampling_rate=SAMPLE_RATE,
                                  return_tensors="pt").input_features
        tokenizer = self.processor.tokenizer
        results = [None] * len(clips)
        with self.torch.no_grad():
            # The language first, from the first decoder step; then each language's clips transcribed together.
            found = self.model.detect_language(features).view(-1).tolist()
            for token in sorted(set(found)):
                rows = [i for i, t in enumerate(found) if t == token]
                out = self.model.generate(features[rows], task="transcribe", language=tokenizer.convert_ids_to_tokens(token),
                                          max_new_tokens=220)
                for i, ids in zip(rows, out.tolist()):
                    results[i] = (tokenizer.decode(ids, skip_special_tokens=True).strip(),
                                  self.language_ids.get(token, "other"))
        return results


def run_whisper(args, work):
    from .progress import Progress
    items = list(set_items(args.set, work, args.per_language))
    model = Whisper(args.model, args.threads)
    rows = []
    with Progress(total=len(items), desc=f"{model_slug(args.model)} {args.set}", unit="clip") as bar:
        for start in range(0, len(items), args.batch):
            group = items[start:start + args.batch]
            for (name, samples, lang, ref), (hyp, detected) in zip(group, model([np.asarray(g[1], np.float32)
                                                                                  for g in group])):
                rows.append((name, lang, detected, f"{len(samples) / SAMPLE_RATE:.2f}", hyp, ref))
            bar.update(len(group), audio_s=sum(len(g[1]) for g in group) / SAMPLE_RATE)
    return rows


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--model", required=True, help='"ours" (with --archive) or a whisper checkpoint name')
    p.add_argument("--archive", default=None, help="our archive (with --model ours)")
    p.add_argument("--label", default=None, help="the name its rows take in the report (default: the model's)")
    p.add_argument("--set", required=True, choices=SETS)
    p.add_argument("--work", default=None, help="work folder (default $LIRRA_WORK or /work/lirra-work)")
    p.add_argument("--processes", type=int, default=2, help="scoring processes of ours")
    p.add_argument("--threads", type=int, default=1, help="torch threads of an outside recogniser")
    p.add_argument("--batch", type=int, default=8, help="clips an outside recogniser transcribes together")
    p.add_argument("--per-language", type=int, default=0,
                   help="an outside recogniser: only a fixed random sample of this many clips a language (0: all)")
    p.add_argument("--python", default="/usr/bin/python3", help="interpreter that runs evaluate for ours")
    args = p.parse_args(argv)
    work = work_dir(args.work)
    if args.model == "ours":
        if not args.archive:
            p.error("--model ours needs --archive")
        rows = run_ours(args, work)
    else:
        rows = run_whisper(args, work)
    path = out_path(work, args.label or args.model, args.set)
    write_rows(path, rows)
    print(f"wrote {path}: {len(rows)} clips")


if __name__ == "__main__":
    main()
