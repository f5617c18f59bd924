"""The evaluation report: per set and language, CER and WER with 95 % intervals and
language ID, our models' rows beside the outside recognisers', as markdown and PNG plots.

    /usr/bin/python3 -m lirra_train.report --out results/evaluation

reads every `<work>/reports/hyps/<model>/<set>.tsv` (written by `yardstick.py`) and scores
them all with the toolkit's normaliser (`metrics.normalise`), so every model is held to
the same text. Intervals are percentiles over bootstrap resamples of a language's clips
(errors and reference lengths drawn together); language ID's is Wilson's score interval.
`scripts/evaluation-report.sh` makes the transcripts and this report in one command.
"""
import argparse
import math
from pathlib import Path

import numpy as np

from . import LANGUAGES, work_dir
from .metrics import edit_distance, normalise
from .yardstick import SETS, read_rows

SET_TITLES = {"synthetic-test": "Synthetic test split (espeak-ng, flite, human prompts)",
              "neural-test": "Neural-voice test split (a voice never trained on)",
              "neural-valid": "Neural-voice valid split (the choosing set: a voice never trained on)",
              "real-dev": "real-dev (real recordings; evaluated only, never chosen on)"}


def clip_counts(row):
    """(character errors, reference characters, word errors, reference words, language right)."""
    ref, hyp = normalise(row["ref"]), normalise(row["hyp"])
    return (edit_distance(ref, hyp), len(ref), edit_distance(ref.split(), hyp.split()), len(ref.split()),
            row["hyp_lang"] == row["lang"])


def bootstrap(errors, totals, resamples=2000, seed=0):
    """(rate, low, high): the pooled rate and its 95 % percentile interval over resamples of the clips."""
    errors, totals = np.asarray(errors, np.float64), np.asarray(totals, np.float64)
    rate = errors.sum() / max(totals.sum(), 1.0)
    if len(errors) < 2:  # one clip says nothing of how another draw would go
        return rate, None, None
    picks = np.random.default_rng(seed).integers(0, len(errors), size=(resamples, len(errors)))
    rates = errors[picks].sum(1) / np.maximum(totals[picks].sum(1), 1.0)
    low, high = np.percentile(rates, [2.5, 97.5])
    return rate, float(low), float(high)


def wilson(successes, n, z=1.96):
    if n == 0:
        return 0.0, 0.0, 0.0
    p = successes / n
    centre = (p + z * z / (2 * n)) / (1 + z * z / n)
    half = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n)
    return p, max(0.0, centre - half), min(1.0, centre + half)


def score(rows):
    """{language or "all": {clips, cer, wer, lid: (rate, low, high)}}."""
    counts = [(r["lang"], clip_counts(r)) for r in rows]
    out = {}
    for lang in sorted({l for l, _ in counts}, key=lambda l: LANGUAGES.index(l) if l in LANGUAGES else 99) + ["all"]:
        mine = [c for l, c in counts if lang == "all" or l == lang]
        out[lang] = {"clips": len(mine),
                     "cer": bootstrap([c[0] for c in mine], [c[1] for c in mine]),
                     "wer": bootstrap([c[2] for c in mine], [c[3] for c in mine]),
                     "lid": wilson(sum(c[4] for c in mine), len(mine))}
    return out


def is_peer(model):
    return model.startswith("whisper")


def paired_difference(base_rows, new_rows, resamples=2000, seed=0):
    """(CER difference new - base, low, high) over the clips both models heard: the 95 %
    interval of paired bootstrap resamples (each draw takes a clip's errors under both
    models together), which is narrower than the two rates' own intervals. The choosing
    rule asks for an interval wholly below zero."""
    base = {r["name"]: clip_counts(r) for r in base_rows}
    new = {r["name"]: clip_counts(r) for r in new_rows}
    names = sorted(set(base) & set(new))
    if not names:
        raise ValueError("the two transcripts share no clip")
    eb = np.array([base[n][0] for n in names], np.float64)
    en = np.array([new[n][0] for n in names], np.float64)
    chars = np.array([base[n][1] for n in names], np.float64)
    diff = (en.sum() - eb.sum()) / max(chars.sum(), 1.0)
    picks = np.random.default_rng(seed).integers(0, len(names), size=(resamples, len(names)))
    draws = (en[picks].sum(1) - eb[picks].sum(1)) / np.maximum(chars[picks].sum(1), 1.0)
    low, high = np.percentile(draws, [2.5, 97.5])
    return float(diff), float(low), float(high)


def collect(work):
    """{set: {model: rows}} of every transcript file under the work folder. Where the outside
    recognisers heard only a sample of a set, each of our models also gets rows on just
    those clips ("<model> (sample)"), so that the two stand on the same clips."""
    found = {}
    for path in sorted((Path(work) / "reports" / "hyps").glob("*/*.tsv")):
        if path.stem in SETS:
            found.setdefault(path.stem, {})[path.parent.name] = read_rows(path)
    for models in found.values():
        peer_clips = {frozenset(r["name"] for r in rows) for m, rows in models.items() if is_peer(m)}
        if len(peer_clips) != 1:
            continue
        sample = next(iter(peer_clips))
        for model in [m for m in models if not is_peer(m)]:
            names = {r["name"] for r in models[model]}
            if sample < names:
                models[f"{model} (sample)"] = [r for r in models[model] if r["name"] in sample]
    return found


def cell(triple, percent=True):
    rate, low, high = triple
    k = 100 if percent else 1
    return f"{rate * k:.1f} (-)" if low is None else f"{rate * k:.1f} ({low * k:.1f}-{high * k:.1f})"


def model_order(models):
    """Ours first (in name order), then the outside recognisers."""
    return sorted(models, key=lambda m: (is_peer(m), m))


def markdown(found, notes=""):
    lines = ["# Evaluation report", "",
             "CER and WER in %, with 95 % bootstrap intervals over the clips (a dash: a single clip); language ID: share of clips whose "
             "detected language is right, with its Wilson 95 % interval. Every transcript is scored by the "
             "toolkit's normaliser (lower case, punctuation removed, apostrophes kept), so a recogniser that "
             "writes digits where the reference spells numbers out (whisper does) is charged for them. Ours "
             "decodes by the engine's rule (`evaluate --reference`: beam of 5, loops cut); the whisper models "
             "are greedy through transformers on the CPU and only measure. Where they heard a fixed random sample of a "
             "set, our rows on just those clips are marked \"(sample)\".", ""]
    if notes:
        lines += [notes, ""]
    for set_name in SETS:
        if set_name not in found:
            continue
        lines += [f"## {SET_TITLES[set_name]}", ""]
        scores = {m: score(rows) for m, rows in found[set_name].items()}
        langs = [l for l in LANGUAGES if any(l in s for s in scores.values())] + ["all"]
        lines += ["| model | language | clips | CER % | WER % | language ID % |", "|---|---|---:|---|---|---|"]
        for model in model_order(scores):
            for lang in langs:
                if lang not in scores[model]:
                    continue
                s = scores[model][lang]
                lines.append(f"| {model} | {lang} | {s['clips']} | {cell(s['cer'])} | {cell(s['wer'])} | "
                             f"{cell(s['lid'])} |")
        lines.append("")
        lines.append(f"![{set_name}]({set_name}.png)")
        lines.append("")
    return "\n".join(lines)


def plot(found, out: Path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    for set_name, models in found.items():
        scores = {m: score(rows) for m, rows in models.items()}
        order = model_order(scores)
        langs = [l for l in LANGUAGES if any(l in s for s in scores.values())] + ["all"]
        fig, axes = plt.subplots(1, 2, figsize=(11, 3.8))
        width = 0.8 / max(len(order), 1)
        for ax, metric in zip(axes, ("wer", "cer")):
            for k, model in enumerate(order):
                xs, ys, lo, hi = [], [], [], []
                for i, lang in enumerate(langs):
                    if lang in scores[model]:
                        rate, low, high = scores[model][lang][metric]
                        low, high = (rate, rate) if low is None else (low, high)
                        xs.append(i + (k - (len(order) - 1) / 2) * width)
                        ys.append(rate * 100)
                        lo.append((rate - low) * 100)
                        hi.append((high - rate) * 100)
                ax.bar(xs, ys, width, yerr=[lo, hi], capsize=2, label=model)
            ax.set_xticks(range(len(langs)), langs)
            ax.set_ylabel(f"{metric.upper()} %")
            ax.set_title(f"{set_name}: {metric.upper()} (95 % intervals)", fontsize=9)
            ax.grid(axis="y", alpha=0.3)
        axes[0].legend(fontsize=7)
        fig.tight_layout()
        fig.savefig(out / f"{set_name}.png", dpi=90)
        plt.close(fig)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--work", default=None, help="work folder (default $LIRRA_WORK or /work/lirra-work)")
    p.add_argument("--out", default="results/evaluation", help="folder of report.md and the plots")
    p.add_argument("--notes", default="", help="a paragraph put under the report's introduction")
    p.add_argument("--compare", nargs=2, metavar=("BASE", "NEW"), default=None,
                   help="print NEW's CER minus BASE's on --set with its paired 95 %% interval, and stop")
    p.add_argument("--set", default="neural-valid", choices=SETS, help="the set of --compare")
    args = p.parse_args(argv)
    found = collect(work_dir(args.work))
    if args.compare:
        base, new = args.compare
        missing = [m for m in (base, new) if m not in found.get(args.set, {})]
        if missing:
            raise SystemExit(f"no {args.set} transcripts of {', '.join(missing)}")
        diff, low, high = paired_difference(found[args.set][base], found[args.set][new])
        verdict = "better beyond the noise" if high < 0 else "worse beyond the noise" if low > 0 else "within the noise"
        print(f"{args.set}: {new} minus {base}: CER {diff * 100:+.2f} points (95 % {low * 100:+.2f} to "
              f"{high * 100:+.2f}): {verdict}")
        return
    if not found:
        raise SystemExit("no transcripts under <work>/reports/hyps: run scripts/evaluation-report.sh")
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "report.md").write_text(markdown(found, args.notes) + "\n", encoding="utf-8")
    plot(found, out)
    print(f"wrote {out / 'report.md'} and {len(found)} plots")


if __name__ == "__main__":
    main()
