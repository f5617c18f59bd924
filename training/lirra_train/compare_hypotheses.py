"""How often two scorers chose the same transcript, clip by clip.

Reads the output of two `evaluate --show` runs over the same clips (for example
the engine and the reference in its engine numerics) and prints the share of
clips whose hypotheses are identical, and the differing ones with their
character distance:

    python3 -m lirra_train.compare_hypotheses engine.log reference.log [--list 20]
"""
import argparse
import re

from .metrics import edit_distance, normalise

_LINE = re.compile(r"^(\S+:\d+|\S+)\t(\S+)->(\S+)\t[\d.]+ s\t(.*)$")


def hypotheses(path):
    """clip id -> (detected language, hypothesis), and clip id -> reference."""
    hyps, refs, last = {}, {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            m = _LINE.match(line)
            if m:
                last = m.group(1)
                hyps[last] = (m.group(3), m.group(4))
            elif line.startswith("\tref\t") and last is not None:
                refs[last] = line[len("\tref\t"):]
    return hyps, refs


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("first")
    p.add_argument("second")
    p.add_argument("--list", type=int, default=20, help="differing clips to print")
    args = p.parse_args(argv)
    a, refs = hypotheses(args.first)
    b, _ = hypotheses(args.second)
    common = sorted(set(a) & set(b))
    if not common:
        raise SystemExit("no clip in common")
    same = [c for c in common if a[c] == b[c]]
    differing = [c for c in common if a[c] != b[c]]
    print(f"{len(common)} clips: {len(same)} identical ({100 * len(same) / len(common):.1f} %), "
          f"{len(differing)} differ")
    rows = []
    for c in differing:
        ta, tb = normalise(a[c][1]), normalise(b[c][1])
        ref = normalise(refs.get(c, ""))
        rows.append((edit_distance(ta, tb), c, ta, tb, edit_distance(ref, ta), edit_distance(ref, tb)))
    rows.sort(reverse=True)
    if rows:
        between = sum(r[0] for r in rows)
        print(f"characters apart over the differing clips: {between}; their errors against the reference: "
              f"first {sum(r[4] for r in rows)}, second {sum(r[5] for r in rows)}")
    for distance, c, ta, tb, ea, eb in rows[:args.list]:
        print(f"{c}\t{distance} apart\terrors {ea} / {eb}\n\t{ta}\n\t{tb}")


if __name__ == "__main__":
    main()
