"""Average the weights of several checkpoints of one network into a half checkpoint.

Branches trained from the same weights (for instance several low-rate passes that
each started from a shipped archive) lie close together; their mean is often better
than any one of them. Every checkpoint must have the same model configuration and
tokenizer; integer tables (permutations) must agree exactly. The result carries the
largest step and hours seen among its inputs: give --hours-seen for the audio that
went into all of them.

    python3 -m lirra_train.average --checkpoint shipped.pt --checkpoint runs/a/last.pt \\
        --checkpoint runs/b/last.pt --hours-seen 1137.9 --out soup.pt
"""
import argparse
from pathlib import Path

import torch

from .export import model_from_saved
from .train import save_half


def average(saved_list):
    """(model, step, seconds seen) of the mean of the checkpoints' weights."""
    if not saved_list:
        raise ValueError("no checkpoint to average")
    first = saved_list[0]
    for saved in saved_list[1:]:
        if saved["config"] != first["config"]:
            raise ValueError("the checkpoints are of different networks")
        if saved.get("tokenizer", b"") != first.get("tokenizer", b""):
            raise ValueError("the checkpoints carry different tokenizers")
    models = [model_from_saved(saved) for saved in saved_list]
    states = [model.state_dict() for model in models]
    mean = {}
    for name, value in states[0].items():
        if value.is_floating_point():
            mean[name] = sum(state[name] for state in states) / len(states)
        elif any(not torch.equal(state[name], value) for state in states[1:]):
            raise ValueError(f"the checkpoints disagree on the integer table {name}")
        else:
            mean[name] = value
    model = models[0]
    model.load_state_dict(mean)
    steps = [s["state"]["step"] if "state" in s else s["step"] for s in saved_list]
    seen = [s["state"]["seconds_seen"] if "state" in s else s["seconds_seen"] for s in saved_list]
    return model, max(steps), max(seen)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    p.add_argument("--checkpoint", action="append", required=True, type=Path,
                   help="a checkpoint to average (give two or more)")
    p.add_argument("--hours-seen", type=float, default=None,
                   help="hours of audio that went into all the checkpoints (default: the largest of theirs)")
    p.add_argument("--out", required=True, type=Path)
    args = p.parse_args(argv)
    if len(args.checkpoint) < 2:
        p.error("give two or more --checkpoint")
    for path in args.checkpoint:
        if not path.is_file():
            raise SystemExit(f"average: no checkpoint at {path}")
    saved_list = [torch.load(path) for path in args.checkpoint]
    try:
        model, step, seconds = average(saved_list)
    except ValueError as e:
        raise SystemExit(f"average: {e}")
    if args.hours_seen is not None:
        seconds = args.hours_seen * 3600
    save_half(model, {"step": step, "seconds_seen": seconds}, args.out, saved_list[0].get("tokenizer", b""))
    print(f"wrote {args.out}: the mean of {len(saved_list)} checkpoints, step {step}, {seconds / 3600:.1f} h seen")


if __name__ == "__main__":
    main()
