import shutil
import unittest

import numpy as np

from lirra_train import SAMPLE_RATE
from lirra_train.data.augment import _rms
from lirra_train.data.voice_augment import CODECS, Channel, add_babble, resample, through_codec, warp_formants


def voiced(seconds=2.0, f0=140.0, seed=0):
    """A buzz with two formant-like resonances, loud and quiet in turn."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * SAMPLE_RATE)) / SAMPLE_RATE
    x = sum(np.sin(2 * np.pi * f0 * k * t) / k * (1.5 if 4 <= k <= 6 or 14 <= k <= 16 else 0.4) for k in range(1, 40))
    x = x * (0.6 + 0.4 * np.sin(2 * np.pi * 2 * t)) + 0.01 * rng.standard_normal(len(t))
    return (0.3 * x / np.max(np.abs(x))).astype(np.float32)


def centroid(x):
    spectrum = np.abs(np.fft.rfft(x))
    freqs = np.fft.rfftfreq(len(x), 1 / SAMPLE_RATE)
    return float(np.sum(spectrum * freqs) / np.sum(spectrum))


class VoiceAugmentTests(unittest.TestCase):
    def test_formant_warp_moves_the_envelope_and_keeps_length_and_level(self):
        x = voiced()
        for alpha in (0.88, 1.14):
            y = warp_formants(x, alpha)
            self.assertEqual(len(y), len(x))
            self.assertAlmostEqual(_rms(y) / _rms(x), 1.0, places=3)
            self.assertTrue(np.all(np.isfinite(y)))
            moved = centroid(y) / centroid(x)
            self.assertTrue(moved > 1.02 if alpha > 1 else moved < 0.98, (alpha, moved))

    def test_a_shifted_voice_keeps_its_length_after_resampling(self):
        # Spoken r times slower at 22050 Hz, resampled as if recorded at 22050 * r: the intended length.
        for r in (0.88, 1.0, 1.14):
            raw = np.zeros(int(22050 * 2.0 * r), np.float32)
            self.assertAlmostEqual(len(resample(raw, 22050 * r)) / SAMPLE_RATE, 2.0, delta=0.01)

    @unittest.skipUnless(shutil.which("ffmpeg"), "ffmpeg not installed")
    def test_codecs_keep_length_level_and_most_of_the_signal(self):
        x = voiced(1.5)
        for name in list(CODECS) + ["mulaw"]:
            with self.subTest(codec=name):
                y = through_codec(x, name)
                self.assertEqual(len(y), len(x))
                self.assertAlmostEqual(_rms(y) / _rms(x), 1.0, delta=0.02)
                # Still the same sound, not silence or noise: the envelopes agree.
                env = lambda s: np.convolve(np.abs(s), np.ones(800) / 800, "same")
                self.assertGreater(np.corrcoef(env(x), env(y))[0, 1], 0.9)
                lags = np.correlate(np.abs(y[:8000]), np.abs(x[:8000]), "full")
                self.assertLessEqual(abs(int(np.argmax(lags)) - 7999), 40)  # the codec's delay is cut

    def test_channel_keeps_level_and_length_bounds(self):
        rng = np.random.default_rng(4)
        x = voiced(1.0)
        ir = np.zeros(4000, np.float32)
        ir[0], ir[800] = 1.0, 0.5
        channel = Channel([ir / np.sqrt(1.25)], strength=1.5)
        babble = [voiced(0.7, 200, seed=1), voiced(0.4, 90, seed=2)]
        for _ in range(30):
            y, tags = channel(x, rng, babble)
            extra = (len(y) - len(x)) / SAMPLE_RATE
            self.assertTrue(0.1 <= extra <= 1.6, extra)  # leading and trailing silence only
            peak = float(np.max(np.abs(y)))
            self.assertTrue(10 ** (-30 / 20) * 0.999 <= peak <= 10 ** (-1 / 20) * 1.001, peak)
            self.assertTrue(np.all(np.isfinite(y)))
        mixed = add_babble(x, babble, 10.0, rng)
        self.assertAlmostEqual(20 * np.log10(_rms(mixed - x) / _rms(x)), -10.0, delta=0.1)


if __name__ == "__main__":
    unittest.main()
