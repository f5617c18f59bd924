import unittest

import numpy as np
import torch
import torch.nn.functional as F

from lirra_train.model.quant import (CODEBOOK, GROUP, code_bits, dequantize_weight, fake_quant_activation,
                                     fake_quant_weight, hadamard_matrix, level_tables, pack_codes,
                                     quantize_weight, rotate_groups, unpack_codes)
from lirra_train.model.network import QLinear
from lirra_train.model.archive import qmat


def fwht(v):
    """The in-place butterfly transform, unnormalised."""
    v = np.array(v, dtype=np.float64)
    h = 1
    while h < len(v):
        for s in range(0, len(v), 2 * h):
            for i in range(s, s + h):
                a, b = v[i], v[i + h]
                v[i], v[i + h] = a + b, a - b
        h *= 2
    return v


def engine_linear(x, entry, codebook=CODEBOOK):
    """y = x W^T the way the engine computes it from the archive bytes: rotated
    8-bit activations, 8-bit levels, integer dots, then group, level and
    activation scales."""
    rows, cols = entry.dims
    groups = (cols + GROUP - 1) // GROUP
    nb = code_bits(entry.code) * GROUP // 8
    packed = np.frombuffer(entry.data[:rows * groups * nb], np.uint8).reshape(rows, groups, nb)
    sw = np.frombuffer(entry.data[rows * groups * nb:], "<f2").astype(np.float32).reshape(rows, groups)
    codes = unpack_codes(packed, code_bits(entry.code))
    l8, sc = level_tables(entry.code, codebook)
    xp = np.zeros(groups * GROUP, np.float32)
    xp[:cols] = x
    y = np.zeros(rows, np.float32)
    for g in range(groups):
        r = (fwht(xp[g * GROUP:(g + 1) * GROUP]) / np.sqrt(GROUP)).astype(np.float32)
        m = np.abs(r).max()
        sx = np.float32(m * 0.007874016) if m > 0 else np.float32(1)
        q = np.clip(np.sign(r / sx) * np.floor(np.abs(r / sx) + 0.5), -127, 127).astype(np.int64)
        dots = (l8[codes[:, g, :]] * q[None, :]).sum(1)
        y += dots.astype(np.float32) * sw[:, g] * sx * sc
    return y


class HadamardTest(unittest.TestCase):
    def test_matrix_is_the_normalised_butterfly_and_its_own_inverse(self):
        h = hadamard_matrix().double().numpy()
        v = np.random.default_rng(0).normal(size=GROUP)
        np.testing.assert_allclose(h @ v, fwht(v) / np.sqrt(GROUP), atol=1e-6)
        np.testing.assert_allclose(h @ h, np.eye(GROUP), atol=1e-6)


class WeightCodeTest(unittest.TestCase):
    def test_codebook_levels_are_exact_in_eight_bits(self):
        for code in (2, 3, 4):
            l8, sc = level_tables(code)
            self.assertEqual(int(np.abs(l8).max()), 127)
            levels = CODEBOOK[{2: 0, 3: 4, 4: 12}[code]:][:1 << code]
            np.testing.assert_allclose(l8 * sc, levels, rtol=1e-6)
            self.assertTrue(np.all(np.diff(levels) > 0))

    def test_round_trip_error_matches_the_code_width(self):
        # Lloyd-Max distortion of a unit normal: relative RMS error 0.343, 0.186, 0.0975.
        bounds = {2: 0.36, 3: 0.20, 4: 0.11}
        w = torch.randn(64, 300) * 0.05
        for code, bound in bounds.items():
            with self.subTest(code=code):
                codes, scales = quantize_weight(w, code)
                self.assertEqual(tuple(codes.shape), (64, 3, GROUP))
                back = dequantize_weight(codes, scales, 300, code)
                err = float((back - w).norm() / w.norm())
                self.assertLess(err, bound)
                self.assertGreater(err, bound * 0.5)
                np.testing.assert_allclose(fake_quant_weight(w, code).numpy(), back.numpy(), atol=1e-6)

    def test_fitted_group_scales_beat_the_group_norm(self):
        # The norm is the right scale only on average; each group's own values
        # (normal or heavier-tailed) pick a better one.
        rng = torch.Generator().manual_seed(3)
        for name, w in (("normal", torch.randn(256, 256, generator=rng)),
                        ("laplace", torch.distributions.Laplace(0.0, 1.0).sample((256, 256)))):
            with self.subTest(weights=name):
                codes, scales = quantize_weight(w)
                fitted = float(((dequantize_weight(codes, scales, 256) - w) ** 2).sum())
                g = rotate_groups(w)
                s = g.norm(dim=-1, keepdim=True).half().float()
                levels = torch.from_numpy(CODEBOOK[12:28])
                plain = levels[torch.bucketize(g / s, (levels[1:] + levels[:-1]) * 0.5)] * s
                self.assertLess(fitted, 0.95 * float(((plain - g) ** 2).sum()))

    def test_simulation_refits_after_an_optimiser_step(self):
        torch.manual_seed(2)
        layer = QLinear(8, 256)
        layer.qat = True
        opt = torch.optim.SGD(layer.parameters(), lr=0.5)
        x = torch.randn(4, 256)
        layer(x).square().sum().backward()
        opt.step()
        with torch.no_grad():
            np.testing.assert_allclose(layer.quantized_weight().numpy(),
                                       fake_quant_weight(layer.weight.detach().clone()).numpy(), atol=1e-6)

    def test_training_product_matches_the_simulation_and_its_gradients(self):
        # Training multiplies in the rotated domain; values and straight-through
        # gradients must be those of the dequantised operands.
        torch.manual_seed(4)
        layer = QLinear(48, 256)
        layer.qat = True
        x = torch.randn(3, 5, 256, requires_grad=True)
        fast = layer(x)
        fast.square().sum().backward()
        fast_gx, fast_gw = x.grad.clone(), layer.weight.grad.clone()
        x.grad, layer.weight.grad = None, None
        slow = F.linear(fake_quant_activation(x), fake_quant_weight(layer.weight))
        slow.square().sum().backward()
        np.testing.assert_allclose(fast.detach().numpy(), slow.detach().numpy(), rtol=1e-4, atol=1e-5)
        np.testing.assert_allclose(fast_gx.numpy(), x.grad.numpy(), rtol=1e-4, atol=1e-4)
        np.testing.assert_allclose(fast_gw.numpy(), layer.weight.grad.numpy(), rtol=1e-4, atol=1e-4)
        with torch.no_grad():
            np.testing.assert_allclose(layer(x).numpy(), slow.detach().numpy(), rtol=1e-4, atol=1e-5)

    def test_training_product_under_bf16_autocast(self):
        # Under autocast the rotated product runs in bf16 as F.linear would, whatever the
        # input's dtype, and hands back gradients in the dtypes of its operands.
        torch.manual_seed(6)
        layer = QLinear(64, 256)
        layer.qat = True
        base = torch.randn(4, 7, 256)
        with torch.autocast("cpu", dtype=torch.bfloat16):
            layer.rotated_codes()  # codes first fitted under autocast must still be the engine's
        engine_activation, engine_weight = fake_quant_activation(base), fake_quant_weight(layer.weight.detach())
        exact = F.linear(engine_activation, engine_weight)
        with torch.autocast("cpu", dtype=torch.bfloat16):  # what validation computes
            self.assertTrue(torch.equal(fake_quant_activation(base), engine_activation))
            self.assertTrue(torch.equal(layer._dequantized(), engine_weight))
        for dtype in (torch.float32, torch.bfloat16):
            with self.subTest(dtype=dtype):
                x = base.clone().to(dtype).requires_grad_(True)
                layer.weight.grad = None
                with torch.autocast("cpu", dtype=torch.bfloat16):
                    y = layer(x)
                self.assertEqual(y.dtype, torch.bfloat16)
                y.float().square().sum().backward()
                self.assertEqual((x.grad.dtype, layer.weight.grad.dtype), (dtype, torch.float32))
                rel = float((y.float() - exact).norm() / exact.norm())
                self.assertLess(rel, 0.01)
                upstream = 2 * exact  # d(sum of squares) / d(output), straight through to the weight
                cos = F.cosine_similarity(layer.weight.grad.flatten(),
                                          (upstream.reshape(-1, 64).t() @ engine_activation.reshape(-1, 256)).flatten(), 0)
                self.assertGreater(float(cos), 0.999)

    def test_zero_rows_survive(self):
        # A zero row, and one too small for a half-precision scale, come back as zeros.
        w = torch.zeros(3, 128)
        w[1, :] = 1e-12
        codes, scales = quantize_weight(w)
        self.assertTrue(torch.all(dequantize_weight(codes, scales, 128) == 0))
        self.assertTrue(torch.all(fake_quant_weight(w) == 0))

    def test_packing_is_least_significant_bit_first(self):
        codes = np.zeros((1, GROUP), np.int64)
        codes[0, 0], codes[0, 1], codes[0, 2] = 5, 3, 6   # 3-bit: 101, 011, 110
        packed = pack_codes(codes, 3)
        self.assertEqual(packed.shape, (1, 48))
        # bits 0-2 = 101, bits 3-5 = 011, bits 6-8 = 110 (straddles into byte 1)
        self.assertEqual(packed[0, 0], 0b10011101)
        self.assertEqual(packed[0, 1], 0b1)
        for bits in (2, 3, 4):
            c = np.random.default_rng(bits).integers(0, 1 << bits, (4, 2, GROUP))
            np.testing.assert_array_equal(unpack_codes(pack_codes(c, bits), bits), c)


class QuantisedProductTest(unittest.TestCase):
    def test_engine_product_matches_the_simulated_one(self):
        torch.manual_seed(1)
        w = torch.randn(20, 300) * 0.1
        x = torch.randn(300)
        entry = qmat(w, 4)
        simulated = fake_quant_activation(x[None]) @ fake_quant_weight(w).t()
        np.testing.assert_allclose(engine_linear(x.numpy(), entry), simulated[0].numpy(), rtol=1e-3, atol=2e-3)
        exact = (w @ x).numpy()
        self.assertLess(np.linalg.norm(engine_linear(x.numpy(), entry) - exact) / np.linalg.norm(exact), 0.15)

    def test_activation_quantisation_is_eight_bit_after_rotation(self):
        x = torch.randn(2, 256)
        q = fake_quant_activation(x)
        r = q.reshape(2, 2, GROUP) @ hadamard_matrix()
        scale = r.abs().amax(-1, keepdim=True) / 127
        steps = r / scale
        np.testing.assert_allclose(steps.numpy(), np.round(steps.numpy()), atol=1e-3)
        self.assertLess(float((q - x).norm() / x.norm()), 0.02)


if __name__ == "__main__":
    unittest.main()
