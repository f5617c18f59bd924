import unittest

import torch

from lirra_train.grow import grow
from lirra_train.model.network import LirraModel
from tests.test_model_archive import every_feature_config, plain_config


def _inputs(cfg, seed=3):
    g = torch.Generator().manual_seed(seed)
    feats = torch.randn(2, 120, cfg.mel_bins, generator=g)
    frames = torch.tensor([120, 87])
    tokens = torch.randint(0, cfg.vocab_size, (2, 9), generator=g)
    return feats, frames, tokens


class GrowTest(unittest.TestCase):
    CONFIGS = {
        "plain": plain_config(),
        "every feature": every_feature_config(),
    }

    def test_grown_model_computes_what_the_original_did(self):
        for name, cfg in self.CONFIGS.items():
            for qat in (False, True):
                with self.subTest(name, qat=qat):
                    torch.manual_seed(1)
                    model = LirraModel(cfg, seed=4)
                    grown = grow(model, cfg.encoder_layers + 2, cfg.decoder_layers + 1, seed=9)
                    self.assertEqual((grown.cfg.encoder_layers, grown.cfg.decoder_layers),
                                     (cfg.encoder_layers + 2, cfg.decoder_layers + 1))
                    for m in (model, grown):
                        m.set_qat(qat)
                        m.eval()
                    x = _inputs(cfg)
                    with torch.no_grad():
                        want, enc_want, _ = model(*x, with_encoder=True)
                        got, enc_got, _ = grown(*x, with_encoder=True)
                    torch.testing.assert_close(enc_got, enc_want, rtol=0, atol=1e-5)
                    torch.testing.assert_close(got, want, rtol=0, atol=1e-4)

    def test_new_layers_learn(self):
        cfg = self.CONFIGS["plain"]
        grown = grow(LirraModel(cfg), cfg.encoder_layers + 1, cfg.decoder_layers + 1)
        feats, frames, tokens = _inputs(cfg)
        grown(feats, frames, tokens).logsumexp(-1).sum().backward()
        for part in (grown.encoder.layers[-1].ffn2.out_scale, grown.encoder.layers[-1].conv_mid_norm,
                     grown.encoder.layers[-1].attn_post_norm, grown.decoder.layers[-1].ffn.out_scale,
                     grown.decoder.layers[-1].cross_post_norm):
            self.assertGreater(float(part.grad.abs().max()), 0.0)

    def test_a_model_cannot_shrink(self):
        cfg = self.CONFIGS["plain"]
        with self.assertRaises(ValueError):
            grow(LirraModel(cfg), cfg.encoder_layers - 1, cfg.decoder_layers)


if __name__ == "__main__":
    unittest.main()
