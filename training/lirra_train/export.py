"""Export a training checkpoint as a weight archive (.qent) and check it.

    python3 -m lirra_train.export --run second --out /work/lirra-work/runs/second/lirra.qent
    python3 -m lirra_train.export --checkpoint checkpoints/second.pt --out lirra.qent
"""
import argparse
import hashlib
from pathlib import Path

import torch

from . import work_dir
from .model.archive import check_speech, export_speech, read_archive
from .model.config import ModelConfig
from .model.network import LirraModel, count_parameters
from .progress import Progress


def load_checkpoint_model(path) -> LirraModel:
    """A model from a full run state (last.pt) or a weights-only half checkpoint."""
    return model_from_saved(torch.load(path))


def model_from_saved(saved) -> LirraModel:
    """The float32 model of a loaded full run state or half checkpoint."""
    cfg = ModelConfig.from_dict(saved["config"])
    model = LirraModel(cfg)
    if "model" in saved:
        model.load_state_dict(saved["model"])
    else:
        own = model.state_dict()
        model.load_state_dict({k: v.to(own[k].dtype) for k, v in saved["weights"].items()})
    return model.eval()


def main(argv=None):
    p = argparse.ArgumentParser(description="Write a training checkpoint as a .qent speech archive.")
    p.add_argument("--run", default=None, help="run name: use <work>/runs/<run>/last.pt")
    p.add_argument("--work", default=None, help="work folder (default $LIRRA_WORK or /work/lirra-work)")
    p.add_argument("--checkpoint", default=None, help="checkpoint file (full state or half weights)")
    p.add_argument("--tokenizer", default=None, help="SentencePiece model (default: the one the checkpoint carries)")
    p.add_argument("--out", required=True, help="archive to write")
    p.add_argument("--code", type=int, default=4, choices=(2, 3, 4), help="bits per weight of the quantised matrices")
    args = p.parse_args(argv)
    if not args.checkpoint and not args.run:
        p.error("give --run or --checkpoint")
    ckpt = Path(args.checkpoint) if args.checkpoint else work_dir(args.work) / "runs" / args.run / "last.pt"
    import tempfile
    from .data.tokenizer import Tokenizer
    carried = torch.load(ckpt).get("tokenizer", b"")
    if args.tokenizer or not carried:
        tok = Tokenizer.load(args.tokenizer)
    else:
        tmp_dir = tempfile.TemporaryDirectory()
        path = Path(tmp_dir.name) / "tokenizer.model"
        path.write_bytes(carried)
        tok = Tokenizer.load(path)
    model = load_checkpoint_model(ckpt)
    if model.cfg.vocab_size != tok.vocab_size:
        raise SystemExit("the tokenizer does not match the checkpoint's vocabulary")
    bar = Progress(desc="export", unit="tensor")
    buf = export_speech(model, tok.vocabulary_blob(), args.code, progress=lambda: bar.update(1))
    bar.close()
    check_speech(read_archive(buf))
    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_name(out.name + ".partial")
    tmp.write_bytes(buf)
    tmp.replace(out)
    print(f"{out}: {len(buf)} bytes, {count_parameters(model)} parameters, sha256 {hashlib.sha256(buf).hexdigest()}")


if __name__ == "__main__":
    main()
