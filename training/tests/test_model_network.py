import math
import unittest
from unittest import mock

import numpy as np
import torch

from lirra_train.model.config import ModelConfig
from lirra_train.model.network import KronFeedForward, LirraModel, QLinear, StreamMixing, sinkhorn
from tests.test_model_archive import every_feature_config


class BlocksTest(unittest.TestCase):
    def test_sinkhorn_is_doubly_stochastic(self):
        for m in (1, 3, 4):
            p = sinkhorn(torch.randn(5, m, m))
            np.testing.assert_allclose(p.sum(-2).numpy(), 1.0, atol=1e-6)
            np.testing.assert_allclose(p.sum(-1).numpy(), 1.0, atol=1e-3)

    def test_streams_with_zero_projections(self):
        mix = StreamMixing(4, 8)
        with torch.no_grad():
            for p in mix.parameters():
                p.zero_()
        x = torch.randn(2, 4, 8)
        with torch.no_grad():
            h, v = mix.read(x, own=1)
        w = torch.tensor([1 / (1 + math.exp(4))] * 4)
        w[1] = 1 / (1 + math.exp(-4))
        np.testing.assert_allclose(h.numpy(), (w[None, :, None] * x).sum(1).numpy(), atol=1e-6)
        delta = torch.randn(2, 8)
        with torch.no_grad():
            out = mix.write(x, v, 1, delta)
        g = torch.full((4,), 2 / (1 + math.exp(4)))
        g[1] = 1.0
        want = g[None, :, None] * delta[:, None, :] + x.mean(1, keepdim=True)
        np.testing.assert_allclose(out.numpy(), want.numpy(), atol=1e-5)

    def test_kronecker_map_matches_its_definition(self):
        cfg = ModelConfig(width=32, ffn_size=32 * 4)
        ffn = KronFeedForward(cfg, torch.arange(128), torch.arange(128))
        a, b = cfg.ffn_split
        x = torch.randn(3, 128)
        got = ffn._kron(x, ffn.k1_left, ffn.k1_right)
        v, w = ffn.k1_left, ffn.k1_right
        want = torch.stack([(v.t() @ r.reshape(a, b) @ w).reshape(-1) for r in x])
        np.testing.assert_allclose(got.detach().numpy(), want.detach().numpy(), atol=1e-5)


class NetworkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        torch.manual_seed(0)
        cls.cfg = every_feature_config()
        cls.model = LirraModel(cls.cfg).eval()

    def test_decoder_is_causal_with_every_feature(self):
        feats, frames = torch.randn(1, 90, 40), torch.tensor([90])
        tokens = torch.randint(0, 290, (1, 20))
        changed = tokens.clone()
        changed[0, 12:] = torch.randint(0, 290, (8,))
        with torch.no_grad():
            a = self.model(feats, frames, tokens)
            b = self.model(feats, frames, changed)
        np.testing.assert_allclose(a[0, :12].numpy(), b[0, :12].numpy(), atol=1e-4)
        self.assertGreater(float((a[0, 12:] - b[0, 12:]).abs().max()), 1e-3)

    def test_padding_does_not_change_a_clip(self):
        # Clips of 4k+2 frames (50, 46) reach into the padding in the second stride-2 stage.
        other = torch.randn(1, 80, 40)
        tokens = torch.randint(0, 290, (2, 6))
        for frames in (53, 50, 46, 79):
            with self.subTest(frames=frames):
                short = torch.randn(1, frames, 40)
                batch = torch.zeros(2, 80, 40)
                batch[0, :frames], batch[1] = short[0], other[0]
                with torch.no_grad():
                    alone = self.model(short, torch.tensor([frames]), tokens[:1])
                    padded = self.model(batch, torch.tensor([frames, 80]), tokens)
                    enc, lengths = self.model.encoder(short, torch.tensor([frames]))
                self.assertEqual(int(lengths[0]), math.ceil(frames / 4))
                self.assertEqual(enc.shape[1], math.ceil(frames / 4))
                np.testing.assert_allclose(alone[0].numpy(), padded[0].numpy(), atol=1e-4)

    def test_quantisation_aware_gradients_do_not_depend_on_the_product_domain(self):
        # Training multiplies rotated codes (one activation quantisation shared by the
        # projections of one input); the loss and the gradients must be those of the
        # dequantised operands. An 8-bit rounding that float noise flips moves small
        # gradients a lot (a perturbation of the input by 1e-6 does as much), so every
        # matrix is compared by direction.
        torch.manual_seed(5)
        model = LirraModel(self.cfg)
        model.set_qat(True)
        feats, frames = torch.randn(2, 60, 40), torch.tensor([60, 44])
        tokens = torch.randint(0, 290, (2, 9))

        def loss_and_gradients():
            model.zero_grad()
            loss = model(feats, frames, tokens).square().mean()
            loss.backward()
            return float(loss), {n: p.grad.clone() for n, p in model.named_parameters() if p.grad is not None}

        fast_loss, fast = loss_and_gradients()
        with mock.patch.object(QLinear, "_rotated_training", lambda self: False):
            slow_loss, slow = loss_and_gradients()
        self.assertAlmostEqual(fast_loss, slow_loss, delta=1e-3 * abs(slow_loss))
        self.assertEqual(fast.keys(), slow.keys())
        largest = max(float(g.norm()) for g in slow.values())
        compared = 0
        for name, g in slow.items():
            if g.numel() >= 1000 and float(g.norm()) > 1e-6 * largest:
                cos = float(torch.nn.functional.cosine_similarity(fast[name].flatten(), g.flatten(), 0))
                self.assertGreater(cos, 0.999, name)
                compared += 1
        self.assertGreater(compared, 40)

    def test_quantised_rows_are_the_quantised_matrix_rows(self):
        # A memory table is read a few rows at a time: its rows must be the engine's
        # rows and their straight-through gradient that of the whole matrix.
        torch.manual_seed(2)
        table = QLinear(64, 128, std=1.0)
        rows = torch.tensor([[3, 7, 3], [60, 0, 7]])
        upstream = torch.randn(2, 3, 128)

        def whole():
            return table.quantized_weight() if table.qat else table.weight

        for qat in (False, True):
            with self.subTest(qat=qat):
                table.qat = qat
                table.train()
                table.weight.grad = None
                (whole()[rows] * upstream).sum().backward()
                want = table.weight.grad.clone()
                table.weight.grad = None
                got = table.quantized_rows(rows)
                (got * upstream).sum().backward()
                torch.testing.assert_close(got, whole()[rows], rtol=0, atol=1e-6)
                # the whole matrix's gradient passes the rotations, which round
                torch.testing.assert_close(table.weight.grad, want, rtol=0, atol=1e-5)
                table.eval()
                with torch.no_grad():
                    self.assertTrue(torch.equal(table.quantized_rows(rows), whole()[rows]))
        before = table.quantized_rows(rows).detach()
        with torch.no_grad():
            table.weight.add_(0.5)  # as an optimiser step does: the matrix is dequantised again
            self.assertTrue(torch.equal(table.quantized_rows(rows), table.quantized_weight()[rows]))
            self.assertFalse(torch.equal(table.quantized_rows(rows), before))

    def test_greedy_returns_a_language_and_tokens(self):
        feats, frames = torch.randn(2, 50, 40), torch.tensor([50, 40])
        langs, outs = self.model.greedy(feats, frames, 1, 2, max_tokens=5)
        self.assertEqual(len(langs), 2)
        self.assertTrue(all(0 <= l < 7 for l in langs))
        self.assertTrue(all(len(o) <= 5 and all(t < 293 for t in o) for o in outs))


if __name__ == "__main__":
    unittest.main()


class WindowTest(unittest.TestCase):
    def test_cache_budget_windows(self):
        base = dict(vocab_size=300, first_language_id=293)
        cases = [
            ("all global, budget above the context", dict(), (448, 0, 448)),
            ("cap below 160 still keeps 160", dict(window_cap=100), (160, 0, 160)),
            ("local layers", dict(local_window=16, global_mask=0b1010), (448, 16, 16)),
            ("cap shrinks the local window", dict(local_window=64, global_mask=1, window_cap=40), (160, 40, 40)),
            ("long context is cut by the budget", dict(max_positions=100000), (5536, 0, 5536)),
        ]
        for name, over, want in cases:
            with self.subTest(name):
                self.assertEqual(ModelConfig(**base, **over).windows(), want)
