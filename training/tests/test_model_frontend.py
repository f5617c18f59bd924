import math
import unittest

import numpy as np

from lirra_train.model.frontend import (band_filters, hann_window, input_gain, log_mel, mel_filterbank,
                                        speech_dynamic_range)


def reference_features(x, fb, n_fft, window, hop):
    """Straightforward per-frame computation with an explicit DFT."""
    x = np.asarray(x, dtype=np.float64)
    x = np.where(np.isfinite(x) & (np.abs(x) < 65536), x, 0.0)
    if len(x) < window:
        x = np.concatenate([x, np.zeros(window - len(x))])
    n = len(x)
    blocks = n // (2 * hop)
    gain = 1.0
    if blocks >= 1:
        rms = sorted(math.sqrt(sum(v * v for v in x[b * 2 * hop:(b + 1) * 2 * hop]) / (2 * hop)) for b in range(blocks))
        p = rms[int(0.99 * (blocks - 1))]
        gain = 1.0 if p <= 1e-6 else 0.1 / p
    w = [0.5 - 0.5 * math.cos(2 * math.pi * i / (window - 1)) for i in range(window)]
    k = np.arange(n_fft // 2 + 1)[:, None]
    j = np.arange(n_fft)[None, :]
    dft = np.exp(-2j * np.pi * k * j / n_fft)
    frames = n // hop
    out = np.zeros((frames, fb.shape[1]))
    for t in range(frames):
        buf = np.zeros(n_fft)
        for i in range(window):
            s = hop * t + i - window // 2
            if 0 <= s < n:
                buf[i] = x[s] * gain * w[i]
        power = np.abs(dft @ buf) ** 2
        out[t] = np.log(power @ fb + 2.0 ** -24)
    mean = out.mean(0)
    sd = np.sqrt(((out - mean) ** 2).sum(0) / max(frames - 1, 1)) + 1e-5
    return (out - mean) / sd


class FrontEndTest(unittest.TestCase):
    def setUp(self):
        self.fb = mel_filterbank(24, 256)

    def test_matches_direct_computation(self):
        rng = np.random.default_rng(3)
        cases = {
            "noise": rng.normal(0, 0.3, 2000),
            "tone with a spike": np.sin(np.arange(1500) * 0.3) * 0.5,
            "shorter than a window": rng.normal(0, 0.1, 100),
            "loud": rng.normal(0, 300.0, 1234),
        }
        cases["tone with a spike"][700] = 1e9
        for name, x in cases.items():
            with self.subTest(name):
                got = log_mel(x.astype(np.float32), self.fb, 256, 200, 80).numpy()
                want = reference_features(x.astype(np.float32), self.fb, 256, 200, 80)
                self.assertEqual(got.shape, want.shape)
                np.testing.assert_allclose(got, want, atol=2e-3)

    def test_silence_gives_zero_features_and_no_dynamic_range(self):
        feats, energy = log_mel(np.zeros(0, np.float32), self.fb, 256, 200, 80, return_energy=True)
        self.assertEqual(feats.shape[0], 200 // 80)
        self.assertTrue(np.all(feats.numpy() == 0))
        self.assertEqual(speech_dynamic_range(energy.numpy()), 0.0)

    def test_gain_brings_a_constant_tone_to_rms_point_one(self):
        x = (np.sin(np.arange(16000) * 2 * np.pi * 500 / 16000) * 0.5).astype(np.float32)
        g = input_gain(x, 160)
        self.assertAlmostEqual(float(np.sqrt(np.mean((x[:16000] * g) ** 2))), 0.1, places=3)

    def test_window_and_band(self):
        w = hann_window(5)
        np.testing.assert_allclose(w, [0, 0.5, 1, 0.5, 0], atol=1e-7)
        lo, hi = band_filters(mel_filterbank(80, 512), 512)
        self.assertLess(lo, hi)


if __name__ == "__main__":
    unittest.main()
