"""Deepen a trained model without changing what it computes.

New encoder and decoder layers are appended after the trained ones (each layer
keeps its residual stream, which follows from its index), with every branch's
output gain at zero and its stream mixing at the identity, so the grown model
transcribes exactly as the checkpoint did; training then gives the new layers
their work. Writes a half-precision checkpoint for `train --init-from`.

    python3 -m lirra_train.grow --checkpoint checkpoints/second.pt --encoder-layers 8 --decoder-layers 6 \\
        --out grown.pt
"""
import argparse
import json
from pathlib import Path

import torch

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


def grow(model: LirraModel, encoder_layers: int, decoder_layers: int, seed: int = 0) -> LirraModel:
    """A deeper copy of `model` whose outputs equal the original's."""
    cfg = model.cfg
    if encoder_layers < cfg.encoder_layers or decoder_layers < cfg.decoder_layers:
        raise ValueError("a model can only grow: "
                         f"it has {cfg.encoder_layers} encoder and {cfg.decoder_layers} decoder layers")
    new_cfg = ModelConfig.from_dict({**json.loads(cfg.to_json()),
                                     "encoder_layers": encoder_layers, "decoder_layers": decoder_layers})
    grown = LirraModel(new_cfg, seed=seed)
    own = grown.state_dict()
    own.update(model.state_dict())
    grown.load_state_dict(own)
    for i in range(cfg.encoder_layers, encoder_layers):
        _silence_encoder_layer(grown.encoder.layers[i])
        _silence_mixing(grown.encoder.mixing[i])
    for j in range(cfg.decoder_layers, decoder_layers):
        _silence_decoder_layer(grown.decoder.layers[j])
        _silence_mixing(grown.decoder.mixing[j])
    return grown


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    p.add_argument("--checkpoint", required=True, help="half-precision checkpoint (train --save-half)")
    p.add_argument("--encoder-layers", type=int, required=True)
    p.add_argument("--decoder-layers", type=int, required=True)
    p.add_argument("--seed", type=int, default=0, help="initial weights of the new layers' silent parts")
    p.add_argument("--out", required=True, type=Path)
    args = p.parse_args(argv)
    if not Path(args.checkpoint).is_file():
        raise SystemExit(f"grow: no checkpoint at {args.checkpoint}")
    half = torch.load(args.checkpoint)
    model = LirraModel(ModelConfig.from_dict(half["config"]))
    load_weights(model, half["weights"])
    try:
        grown = grow(model, args.encoder_layers, args.decoder_layers, args.seed)
    except ValueError as e:
        raise SystemExit(f"grow: {e}")
    out = {**half, "config": json.loads(grown.cfg.to_json()), "weights": half_weights(grown)}
    args.out.parent.mkdir(parents=True, exist_ok=True)
    save_atomic(out, args.out)
    print(f"wrote {args.out}: {count_parameters(model)} -> {count_parameters(grown)} parameters, "
          f"step {half['step']}, {half['seconds_seen'] / 3600:.1f} h seen")


if __name__ == "__main__":
    main()
