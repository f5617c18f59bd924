"""Deepen a trained model, give its attention more heads, or give its decoder n-gram
memories, without changing what it computes.

New encoder and decoder layers are appended after the trained ones (each layer
keeps its residual stream, which follows from its index), with every branch's
output gain at zero and its stream mixing at the identity; new n-gram memories
start with every tap at zero, so they add nothing. New attention heads (in every
self- and cross-attention) read the input through fresh projections and write
through output columns at zero. The grown model transcribes exactly as the
checkpoint did (with new heads, only without the engine's simulated codes: there
the old heads share their 8-bit activation scale with the new heads' outputs);
training then gives the new parts their work.
Writes a half-precision checkpoint for `train --init-from`.

    python3 -m lirra_train.grow --checkpoint checkpoints/second.pt --encoder-layers 8 --decoder-layers 6 \\
        --out grown.pt
    python3 -m lirra_train.grow --checkpoint trunk.pt --heads 8 --out wider.pt
    python3 -m lirra_train.grow --checkpoint shipped.pt --memory-layers 0,6 --memory-rows 16384 \\
        --memory-slots 2 --memory-orders 2,3 --out with-memories.pt
"""
import argparse
import json
from pathlib import Path
from typing import Optional

import torch

from .model.archive import ArchiveError, check_header, header_for
from .model.config import ModelConfig
from .model.network import LirraModel, count_parameters
from .train import half_weights, load_weights, save_atomic

# Sinkhorn of these logits is the identity to float32 precision.
IDENTITY_MIXING_LOGIT = 30.0


def _silence_mixing(mixing):
    mixing.alpha_res.data.zero_()
    mixing.bias_res.data.copy_(torch.eye(mixing.m) * IDENTITY_MIXING_LOGIT)


def _silence_encoder_layer(layer):
    layer.ffn1.out_scale.data.zero_()
    layer.ffn2.out_scale.data.zero_()
    layer.attn_post_norm.data.fill_(-1.0)   # rms_norm scales by 1 + w
    # Not conv_out's weights: a zero matrix does not stay zero in the engine's weight codes.
    layer.conv_mid_norm.data.fill_(-1.0)


def _silence_decoder_layer(layer):
    layer.attn_post_norm.data.fill_(-1.0)
    layer.cross_post_norm.data.fill_(-1.0)
    layer.ffn.out_scale.data.zero_()


def _check_memories(cfg: ModelConfig):
    if cfg.ngram_slots * cfg.ngram_slot_width != cfg.width:
        raise ValueError(f"n-gram slots times slot width must be the width, {cfg.width}")
    try:
        check_header(header_for(cfg))
    except ArchiveError as e:
        raise ValueError(f"the n-gram memories do not fit an archive: {e}") from None


def _more_heads(cfg: ModelConfig, heads: int) -> dict:
    """The configuration fields of `cfg` with `heads` query heads and as many more
    key/value heads as keep the grouping."""
    if heads < cfg.heads:
        raise ValueError(f"a model can only grow: it has {cfg.heads} heads")
    if heads % cfg.heads:
        raise ValueError(f"{heads} heads are not a whole multiple of the model's {cfg.heads}")
    if cfg.kv_heads != cfg.heads:
        # Grouped heads would interleave old and new heads in the key/value layout.
        raise ValueError(f"only a model with as many key/value heads as heads can grow heads "
                         f"(it has {cfg.kv_heads} of {cfg.heads})")
    return {"heads": heads, "kv_heads": heads}


def _copy_leading(grown: LirraModel, weights: dict):
    """Each tensor of `weights` into the leading rows and columns of the grown model's."""
    own = grown.state_dict()
    for name, value in weights.items():
        target = own[name]
        if target.shape == value.shape:
            own[name] = value
        else:
            target[tuple(slice(0, n) for n in value.shape)] = value
    grown.load_state_dict(own)


def _silence_new_heads(grown: LirraModel, old_heads: int):
    cfg = grown.cfg
    start = old_heads * cfg.value_dim
    for layer in grown.encoder.layers:
        layer.attn.wo.weight.data[:, start:] = 0.0
    for layer in grown.decoder.layers:
        layer.attn.wo.weight.data[:, start:] = 0.0
        layer.wo_cross.weight.data[:, start:] = 0.0


def grow(model: LirraModel, encoder_layers: int, decoder_layers: int, seed: int = 0,
         memories: Optional[dict] = None, heads: Optional[int] = None) -> LirraModel:
    """A deeper copy of `model` whose outputs equal the original's; `memories`
    (ngram_* configuration fields, ngram_layers among them) adds n-gram memories,
    `heads` gives every attention that many heads."""
    cfg = model.cfg
    if encoder_layers < cfg.encoder_layers or decoder_layers < cfg.decoder_layers:
        raise ValueError("a model can only grow: "
                         f"it has {cfg.encoder_layers} encoder and {cfg.decoder_layers} decoder layers")
    fields = {**json.loads(cfg.to_json()), "encoder_layers": encoder_layers, "decoder_layers": decoder_layers}
    if heads is not None and heads != cfg.heads:
        fields.update(_more_heads(cfg, heads))
    if memories:
        if cfg.ngram_layers:
            raise ValueError(f"the model already has {len(cfg.ngram_layers)} n-gram memories")
        fields.update(memories)
    new_cfg = ModelConfig.from_dict(fields)
    if memories:
        _check_memories(new_cfg)
    if new_cfg.windows() != cfg.windows():
        raise ValueError(f"the attention windows would change from {cfg.windows()} to {new_cfg.windows()}")
    grown = LirraModel(new_cfg, seed=seed)
    _copy_leading(grown, model.state_dict())
    if new_cfg.heads != cfg.heads:
        _silence_new_heads(grown, cfg.heads)
    for i in range(cfg.encoder_layers, encoder_layers):
        _silence_encoder_layer(grown.encoder.layers[i])
        _silence_mixing(grown.encoder.mixing[i])
    for j in range(cfg.decoder_layers, decoder_layers):
        _silence_decoder_layer(grown.decoder.layers[j])
        _silence_mixing(grown.decoder.mixing[j])
    if memories:
        for memory in grown.decoder.memories:
            memory.taps.data.zero_()
    return grown


def _numbers(text: str):
    return [int(x) for x in text.split(",") if x.strip()]


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    p.add_argument("--checkpoint", required=True, help="half-precision checkpoint (train --save-half)")
    p.add_argument("--encoder-layers", type=int, help="default: the checkpoint's")
    p.add_argument("--decoder-layers", type=int, help="default: the checkpoint's")
    p.add_argument("--heads", type=int, help="attention heads of every layer (default: the checkpoint's)")
    p.add_argument("--memory-layers", type=_numbers, default=[],
                   help="comma-separated decoder layers, one new n-gram memory injected at each")
    p.add_argument("--memory-rows", type=int, default=16384, help="table rows per slot")
    p.add_argument("--memory-slots", type=int, default=2,
                   help="slots; each is width / slots wide (a weight row is stored in whole groups of 128 columns)")
    p.add_argument("--memory-orders", type=_numbers, default=[2, 3],
                   help="comma-separated n-gram order of each group of slots (at most 4 groups)")
    p.add_argument("--memory-taps", type=int, default=2, help="earlier positions' values each position adds")
    p.add_argument("--memory-spacing", type=int, default=1, help="positions between taps")
    p.add_argument("--seed", type=int, default=0, help="initial weights of the new layers' silent parts")
    p.add_argument("--out", required=True, type=Path)
    args = p.parse_args(argv)
    if not Path(args.checkpoint).is_file():
        raise SystemExit(f"grow: no checkpoint at {args.checkpoint}")
    half = torch.load(args.checkpoint)
    model = LirraModel(ModelConfig.from_dict(half["config"]))
    load_weights(model, half["weights"])
    cfg = model.cfg
    memories = None
    if args.memory_layers:
        memories = {"ngram_layers": args.memory_layers, "ngram_rows": args.memory_rows,
                    "ngram_slots": args.memory_slots, "ngram_slot_width": cfg.width // max(args.memory_slots, 1),
                    "ngram_orders": args.memory_orders, "ngram_taps": args.memory_taps,
                    "ngram_spacing": args.memory_spacing, "ngram_seed_stride": 0}
    try:
        grown = grow(model, args.encoder_layers or cfg.encoder_layers, args.decoder_layers or cfg.decoder_layers,
                     args.seed, memories, args.heads)
    except ValueError as e:
        raise SystemExit(f"grow: {e}")
    out = {**half, "config": json.loads(grown.cfg.to_json()), "weights": half_weights(grown)}
    args.out.parent.mkdir(parents=True, exist_ok=True)
    save_atomic(out, args.out)
    print(f"wrote {args.out}: {count_parameters(model)} -> {count_parameters(grown)} parameters, "
          f"step {half['step']}, {half['seconds_seen'] / 3600:.1f} h seen")


if __name__ == "__main__":
    main()
