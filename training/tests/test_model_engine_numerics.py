import unittest

import numpy as np
import torch

from lirra_train.model import engine_numerics as en
from lirra_train.model.archive import entry_codes, export_speech, model_from_archive, qmat
from lirra_train.model.network import LirraModel, QLinear
from lirra_train.model.quant import CODEBOOK, GROUP, code_levels, level_tables
from tests.test_model_archive import every_feature_config, tiny_vocabulary

F = np.float32


def lround(x):
    """C's lroundf of one float."""
    return float(np.sign(x) * np.floor(np.abs(np.float64(x)) + 0.5))


def butterflies(v):
    v = np.array(v, dtype=F)
    h = 1
    while h < len(v):
        for s in range(0, len(v), 2 * h):
            for i in range(s, s + h):
                a, b = v[i], v[i + h]
                v[i], v[i + h] = F(a + b), F(a - b)
        h *= 2
    return v


def quantize(x):
    largest = F(np.abs(x).max())
    scale = F(largest * F(0.007874016)) if largest > 0 else F(1)
    return np.array([min(127.0, max(-127.0, lround(F(v / scale)))) for v in x], dtype=F), scale


def portable_linear(x, entry):
    """The engine's portable vector kernel, in single precision and its order."""
    codes, sw = entry_codes(entry)
    l8, level_scale = level_tables(entry.code)
    rows, cols = entry.dims
    padded = np.zeros(codes.shape[1] * GROUP, F)
    padded[:cols] = x
    y = np.zeros(rows, F)
    groups = [quantize(butterflies(padded[g * GROUP:(g + 1) * GROUP]) * F(0.08838834764831845))
              for g in range(codes.shape[1])]
    for n in range(rows):
        acc = F(0)
        for g, (q, sx) in enumerate(groups):
            dot = int((l8[codes[n, g]].astype(np.int64) * q.astype(np.int64)).sum())
            acc = F(acc + F(F(dot) * F(F(sw[n, g]) * sx)))
        y[n] = F(acc * level_scale)
    return y


def portable_attend_row(q, keys, values, scale):
    """attend_row over 8-bit rows (one scale each), in the engine's order."""
    q8, qs = quantize(q)
    k = [quantize(r) for r in keys]
    v = [quantize(r) for r in values]
    score_scale = F(qs * F(scale))
    scores = np.array([F(F(F(int((q8.astype(np.int64) * k8.astype(np.int64)).sum())) * ks) * score_scale)
                       for k8, ks in k], dtype=F)
    e = np.exp((scores - scores.max()).astype(np.float64)).astype(F)
    total = F(e.sum(dtype=F))
    out = np.zeros(len(values[0]), F)
    for j, (v8, vs) in enumerate(v):
        out += F(F(e[j] / total) * vs) * v8
    return out


class EngineArithmeticTest(unittest.TestCase):
    def test_rounding_is_lroundf(self):
        x = torch.tensor([0.49999997, 0.5, 1.5, 2.5, -0.5, -2.5, -0.49999997])
        self.assertEqual(en.round_away(x).tolist(), [0, 1, 2, 3, -1, -3, 0])

    def test_product_is_the_portable_kernel_bit_for_bit(self):
        torch.manual_seed(3)
        for code, cols in ((4, 300), (2, 256), (4, 64)):
            with self.subTest(code=code, cols=cols):
                w = torch.randn(7, cols) * 0.1
                entry = qmat(w, code)
                codes, sw = entry_codes(entry)
                l8, level_scale = level_tables(code)
                x = torch.randn(3, cols)
                got = en.linear(x, torch.from_numpy(l8.astype(F))[torch.from_numpy(codes)],
                                torch.from_numpy(sw.astype(F)), torch.tensor(level_scale)).numpy()
                want = np.stack([portable_linear(r, entry) for r in x.numpy()])
                np.testing.assert_array_equal(got, want)

    def test_dequantised_rows_are_the_butterflies(self):
        w = torch.randn(3, 200)
        codes, sw = entry_codes(qmat(w))
        levels = torch.from_numpy(code_levels(4).astype(F))
        got = en.dequantize_rows(levels, torch.from_numpy(codes), torch.from_numpy(sw.astype(F)), 200).numpy()
        for r in range(3):
            row = np.concatenate([butterflies(levels.numpy()[codes[r, g]] * F(sw[r, g])) * F(0.08838834764831845)
                                  for g in range(2)])[:200]
            np.testing.assert_array_equal(got[r], row)

    def test_attention_is_attend_row_over_eight_bit_rows(self):
        torch.manual_seed(4)
        q = torch.randn(1, 2, 4, 16)          # B, Tq, H, dk
        k = torch.randn(1, 5, 2, 16) * 3.0    # two key/value heads, grouped by two
        v = torch.randn(1, 5, 2, 16)
        mask = torch.tensor([[[True] * 5, [True, True, False, True, True]]])
        with torch.no_grad():
            out, probs = en.attend(q, k, v, mask, en.attention_scale(16))
        for t in range(2):
            listed = [j for j in range(5) if mask[0, t, j]]
            for h in range(4):
                want = portable_attend_row(q[0, t, h].numpy(), [k[0, j, h // 2].numpy() for j in listed],
                                           [v[0, j, h // 2].numpy() for j in listed], en.attention_scale(16))
                np.testing.assert_allclose(out[0, t, h].numpy(), want, rtol=0, atol=2e-6)
        np.testing.assert_allclose(probs.sum(-1).numpy(), 1.0, atol=1e-6)
        self.assertEqual(float(probs[0, 0, 1, 2]), 0.0)

    def test_stepped_rotary_rows_follow_angle_addition(self):
        inv = en.rotary_frequencies(64, 10000.0)
        cos, sin = en.rotary_stepped(inv, 448)
        direct_cos, direct_sin = en.rotary_direct(inv, 448)
        c, s = np.ones(32, F), np.zeros(32, F)
        cs, sn = np.cos(inv.numpy().astype(np.float64)).astype(F), np.sin(inv.numpy().astype(np.float64)).astype(F)
        for p in range(1, 5):
            c, s = F(c * cs) - F(s * sn), F(s * cs) + F(c * sn)
        np.testing.assert_array_equal(cos[4].numpy(), c)
        np.testing.assert_array_equal(sin[4].numpy(), s)
        drift = float((cos - direct_cos).abs().max())
        self.assertTrue(0 < drift < 1e-4, drift)


class EngineNumericsModelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        torch.manual_seed(5)
        cls.cfg = every_feature_config(cache_bits=0, encoder_streams=3, decoder_streams=3)
        model = LirraModel(cls.cfg)
        with torch.no_grad():
            for p in model.parameters():
                if p.dim() == 1:
                    p.add_(torch.randn_like(p) * 0.1)
        cls.buf = export_speech(model, tiny_vocabulary())
        cls.feats, cls.frames = torch.randn(1, 90, cls.cfg.mel_bins), torch.tensor([90])
        cls.tokens = torch.randint(0, 290, (1, 12))

    def archive_model(self, engine):
        model, _ = model_from_archive(self.buf)
        model.set_qat(True)
        model.set_engine_numerics(engine)
        return model.eval()

    def test_engine_numerics_move_the_float_reference_a_little(self):
        with torch.no_grad():
            outs = [self.archive_model(engine)(self.feats, self.frames, self.tokens, with_encoder=True)
                    for engine in (False, True)]
        enc = float((outs[0][1] - outs[1][1]).norm() / outs[0][1].norm())
        logits = float((outs[0][0] - outs[1][0]).abs().max() / outs[0][0].abs().max())
        self.assertTrue(1e-5 < enc < 5e-2, enc)
        self.assertTrue(1e-6 < logits < 5e-2, logits)

    def test_decoding_step_by_step_gives_the_teacher_forced_logits(self):
        model = self.archive_model(True)
        model.cfg.short_conv = 0  # the cached step has no short convolution; compare without it
        for layer in model.decoder.layers:
            layer.attn.short_conv = 0
        with torch.no_grad():
            enc, lengths = model.encoder(self.feats, self.frames)
            cross = model.decoder.cross_memories(enc)
            self.assertIsInstance(cross[0][0], en.Rows8)
            whole = model.decoder(self.tokens, model.embedding, enc, lengths, cross=cross)
            past = model.decoder.start_cache()
            for p in range(self.tokens.shape[1]):
                step = model.decoder.step(self.tokens[:, :p + 1], model.embedding, lengths, cross, past)
                np.testing.assert_allclose(step.numpy(), whole[:, p].numpy(), rtol=0, atol=1e-4)

    def test_training_in_engine_numerics_reaches_every_rounded_part(self):
        model = self.archive_model(True).train()
        logits = model(self.feats, self.frames, self.tokens)
        logits.float().logsumexp(-1).sum().backward()
        for name in ("encoder.layers.0.attn.wk.weight", "encoder.mixing.1.proj_pre.weight",
                     "decoder.mixing.2.proj_res.weight", "decoder.memories.0.value_proj.weight",
                     "decoder.memories.0.taps"):
            grad = model.get_parameter(name).grad
            self.assertTrue(grad is not None and torch.isfinite(grad).all() and grad.abs().sum() > 0, name)


if __name__ == "__main__":
    unittest.main()
