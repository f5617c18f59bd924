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


# Two memories (orders 2 and 3 in two groups of slots) for the small models' width of 128.
MEMORIES = dict(ngram_layers=[0, 2], ngram_rows=32, ngram_slots=4, ngram_slot_width=32, ngram_orders=[2, 3],
                ngram_taps=3, ngram_spacing=2, ngram_seed_stride=0)


class GrowTest(unittest.TestCase):
    CONFIGS = {
        "plain": plain_config(),
        "every feature": every_feature_config(),
    }

    def test_grown_model_computes_what_the_original_did(self):
        cases = [(name, cfg, 2, 1, None, None) for name, cfg in self.CONFIGS.items()]
        cases.append(("plain, memories added", self.CONFIGS["plain"], 0, 0, MEMORIES, None))
        # Without simulated codes only: there the old heads share their 8-bit scale with the new.
        cases.append(("twice the heads, memories on", every_feature_config(kv_heads=4), 1, 1, None, 8))
        for name, cfg, more_encoder, more_decoder, memories, heads in cases:
            for qat in (False, True) if heads is None else (False,):
                with self.subTest(name, qat=qat):
                    torch.manual_seed(1)
                    model = LirraModel(cfg, seed=4)
                    grown = grow(model, cfg.encoder_layers + more_encoder, cfg.decoder_layers + more_decoder,
                                 seed=9, memories=memories, heads=heads)
                    self.assertEqual(grown.cfg.heads, heads or cfg.heads)
                    self.assertEqual((grown.cfg.encoder_layers, grown.cfg.decoder_layers),
                                     (cfg.encoder_layers + more_encoder, cfg.decoder_layers + more_decoder))
                    self.assertEqual(len(grown.decoder.memories), len(grown.cfg.ngram_layers))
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

    def test_new_heads_learn(self):
        cfg = plain_config(kv_heads=4)
        grown = grow(LirraModel(cfg), cfg.encoder_layers, cfg.decoder_layers, heads=8)
        feats, frames, tokens = _inputs(cfg)
        grown(feats, frames, tokens).logsumexp(-1).sum().backward()
        new = slice(cfg.heads * cfg.value_dim, None)
        for wo in (grown.encoder.layers[0].attn.wo, grown.decoder.layers[-1].attn.wo, grown.decoder.layers[0].wo_cross):
            self.assertEqual(float(wo.weight[:, new].abs().max()), 0.0)
            self.assertGreater(float(wo.weight.grad[:, new].abs().max()), 0.0)

    def test_new_memories_learn(self):
        cfg = self.CONFIGS["plain"]
        grown = grow(LirraModel(cfg), cfg.encoder_layers, cfg.decoder_layers, memories=MEMORIES)
        feats, frames, tokens = _inputs(cfg)
        grown(feats, frames, tokens).logsumexp(-1).sum().backward()
        for memory in grown.decoder.memories:
            self.assertGreater(float(memory.taps.grad.abs().max()), 0.0)

    def test_refused_growth(self):
        cfg = self.CONFIGS["plain"]
        cases = {
            "a model cannot shrink": (plain_config(), -1, {}),
            "memories once": (every_feature_config(), 0, MEMORIES),
            "slots fill the width": (plain_config(), 0, {**MEMORIES, "ngram_slot_width": 16}),
            "memory layer inside the decoder": (plain_config(), 0, {**MEMORIES, "ngram_layers": [cfg.decoder_layers]}),
            "at most four groups": (plain_config(), 0, {**MEMORIES, "ngram_orders": [1, 2, 3, 4, 5]}),
        }
        for name, (start, more_encoder, memories) in cases.items():
            with self.subTest(name), self.assertRaises(ValueError):
                grow(LirraModel(start), start.encoder_layers + more_encoder, start.decoder_layers, memories=memories)
        heads = {
            "fewer heads": (plain_config(kv_heads=4), 2),
            "not a whole multiple": (plain_config(kv_heads=4), 6),
            "grouped key/value heads": (plain_config(), 8),
            "windows would shrink": (every_feature_config(kv_heads=4, max_positions=4096), 64),
        }
        for name, (start, count) in heads.items():
            with self.subTest(name), self.assertRaises(ValueError):
                grow(LirraModel(start), start.encoder_layers, start.decoder_layers, heads=count)


if __name__ == "__main__":
    unittest.main()
