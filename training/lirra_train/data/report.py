"""The data report as Markdown tables: corpus sentences and words per language and split,
and cached hours of speech per language and source.

    python3 -m lirra_train.data.report [--work DIR]
"""

import argparse
from collections import defaultdict
from pathlib import Path

from .. import LANGUAGES, work_dir
from .shards import SPLITS, open_split


def corpus_table(work) -> str:
    rows = defaultdict(lambda: defaultdict(lambda: [0, 0]))
    sources = defaultdict(lambda: defaultdict(int))
    for line in (Path(work) / "corpus" / "report.txt").read_text().splitlines()[1:]:
        lang, split, source, n, w = line.split(" ")
        if split == "all":
            continue
        rows[lang][split][0] += int(n)
        rows[lang][split][1] += int(w)
        sources[lang][source] += int(n)
    out = ["| language | train sentences | train words | valid sentences | test sentences | by source (sentences) |",
           "|---|---:|---:|---:|---:|---|"]
    total = [0, 0, 0, 0]
    for lang in LANGUAGES:
        r = rows[lang]
        by_source = ", ".join(f"{s} {n}" for s, n in sorted(sources[lang].items(), key=lambda kv: -kv[1]))
        out.append(f"| {lang} | {r['train'][0]} | {r['train'][1]} | {r['valid'][0]} | {r['test'][0]} | {by_source} |")
        for i, v in enumerate((r["train"][0], r["train"][1], r["valid"][0], r["test"][0])):
            total[i] += v
    out.append(f"| all | {total[0]} | {total[1]} | {total[2]} | {total[3]} | |")
    return "\n".join(out)


def audio_table(work) -> str:
    out = []
    for split in SPLITS:
        s = open_split(work, split)
        table = defaultdict(lambda: defaultdict(float))
        for c in s.clips:
            table[c.lang][c.source.split(":")[0]] += c.seconds / 3600
        engines = sorted({e for row in table.values() for e in row})
        out.append(f"{split}: {len(s)} clips, {s.seconds / 3600:.2f} h\n")
        out.append("| language | " + " | ".join(f"{e} h" for e in engines) + " | total h |")
        out.append("|---|" + "---:|" * (len(engines) + 1))
        for lang in LANGUAGES:
            row = table.get(lang, {})
            out.append(f"| {lang} | " + " | ".join(f"{row.get(e, 0):.2f}" for e in engines)
                       + f" | {sum(row.values()):.2f} |")
        out.append("")
    return "\n".join(out)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--work", default=None, help="work folder (default $LIRRA_WORK or /work/lirra-work)")
    args = p.parse_args(argv)
    work = work_dir(args.work)
    print(corpus_table(work))
    print()
    print(audio_table(work))


if __name__ == "__main__":
    main()
