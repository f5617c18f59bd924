"""Turn a speech archive back into a half checkpoint, for when a shipped model's float
weights were lost with the machine that trained it.

The checkpoint holds the archive's dequantised weights: the network the engine runs,
so a quantisation-aware run (`train --init-from ... --qat`) starts from exactly what
is shipped. The archive carries neither the training step nor the hours seen, which
the learning-rate schedule and the records go on from: give them.

    python3 -m lirra_train.unpack --archive ../models/lirra.qent --step 18390 --hours-seen 1077.1 \\
        --out shipped.pt
"""
import argparse
from pathlib import Path

from .data.tokenizer import Tokenizer
from .model.archive import model_from_archive
from .model.network import count_parameters
from .train import save_half


def unpack(buf: bytes, vocabulary: bytes):
    """The reference model of an archive's dequantised weights. `vocabulary` is the blob
    of the tokenizer its checkpoint will carry; a tokenizer other than the archive's is refused."""
    model, held = model_from_archive(buf)
    if held != vocabulary:
        raise ValueError("the tokenizer is not the one whose vocabulary the archive holds")
    return model


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    p.add_argument("--archive", required=True, type=Path, help="speech archive (.qent)")
    p.add_argument("--tokenizer", default=None, help="SentencePiece model (default: the committed one)")
    p.add_argument("--step", required=True, type=int, help="the training step the archive was exported at")
    p.add_argument("--hours-seen", required=True, type=float, help="hours of audio seen by then")
    p.add_argument("--out", required=True, type=Path)
    args = p.parse_args(argv)
    if not args.archive.is_file():
        raise SystemExit(f"unpack: no archive at {args.archive}")
    tok = Tokenizer.load(args.tokenizer)
    try:
        model = unpack(args.archive.read_bytes(), tok.vocabulary_blob())
    except ValueError as e:
        raise SystemExit(f"unpack: {e}")
    save_half(model, {"step": args.step, "seconds_seen": args.hours_seen * 3600.0}, args.out,
              Path(tok.model_path).read_bytes())
    print(f"wrote {args.out}: {count_parameters(model)} parameters, step {args.step}, {args.hours_seen:.1f} h seen")


if __name__ == "__main__":
    main()
