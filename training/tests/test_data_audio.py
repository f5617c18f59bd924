import ctypes.util
import random
import unittest

import numpy as np

from lirra_train.data.augment import augment, band_gain, filter_clip, noise_slice, to_float
from lirra_train.data.speak import Voice, VoiceMix, random_voice, resample, synthesize, trim_silence


def peak_hz(audio, rate=16000):
    spectrum = np.abs(np.fft.rfft(audio.astype(np.float64)))
    return np.argmax(spectrum) * rate / len(audio)


class AudioTests(unittest.TestCase):
    def test_resample_keeps_pitch_and_level(self):
        t = np.arange(22050) / 22050
        tone = (np.sin(2 * np.pi * 1000 * t) * 20000).astype(np.int16)
        out = resample(tone, 22050)
        self.assertEqual(len(out), 16000)
        self.assertAlmostEqual(peak_hz(out), 1000, delta=2)
        self.assertAlmostEqual(np.abs(out[1000:-1000]).max(), 0.9 * 20000, delta=400)
        faster = resample(tone, 22050 * 1.25)  # speed 1.25: shorter and higher
        self.assertEqual(len(faster), 12800)
        self.assertAlmostEqual(peak_hz(faster), 1250, delta=3)

    def test_augment_keeps_the_clip_and_adds_bounded_silence(self):
        rng = np.random.default_rng(5)
        clip = (np.sin(np.arange(16000) * 0.2) * 8000).astype(np.int16)
        for _ in range(40):
            out = augment(clip, rng)
            self.assertEqual(out.dtype, np.int16)
            self.assertTrue(len(clip) + 0.1 * 16000 <= len(out) <= len(clip) + 1.6 * 16000)
            peak = np.abs(out.astype(np.int32)).max()
            self.assertTrue(1000 < peak < 32768)

    def test_band_limit_removes_out_of_band_tones(self):
        t = np.arange(16000) / 16000
        x = (np.sin(2 * np.pi * 1000 * t) + np.sin(2 * np.pi * 6000 * t)).astype(np.float32)
        y = filter_clip(x, None, band=(300, 3400))
        spectrum = np.abs(np.fft.rfft(y))
        self.assertLess(spectrum[6000], 1e-3 * spectrum[1000])
        np.testing.assert_allclose(band_gain(np.array([100.0, 1000.0, 3000.0, 7000.0]), 300, 3400), [0, 1, 1, 0])

    def test_noise_slices_are_unit_level_and_any_length(self):
        rng = np.random.default_rng(1)
        for kind in (0.0, 2.0, "hum"):
            n = noise_slice(3 * (1 << 20) + 17, rng, kind)
            self.assertEqual(len(n), 3 * (1 << 20) + 17)
            self.assertAlmostEqual(float(np.sqrt(np.mean(n[:200000] ** 2))), 1.0, delta=0.2)

    @unittest.skipUnless(ctypes.util.find_library("espeak-ng"), "libespeak-ng not installed")
    def test_espeak_voices_speak_every_language(self):
        rng = random.Random(2)
        for lang, text in (("en", "Good morning."), ("de", "Guten Morgen."), ("pl", "Dzień dobry.")):
            voice = random_voice(lang, rng, VoiceMix(share=0.0))
            audio = trim_silence(synthesize(text, voice))
            self.assertTrue(0.3 < len(audio) / 16000 < 3.0, voice)
            self.assertGreater(np.abs(to_float(audio)).max(), 0.1)
        with self.assertRaises(ValueError):
            synthesize("x", Voice("espeak", "no-such-voice", 150, 50, 1.0))



class VoiceMixTests(unittest.TestCase):
    def test_flite_mix_sets_which_voices_speak_english(self):
        rng = random.Random(5)
        mix = VoiceMix.parse(1.0, "slt=1,awb=3")
        names = [random_voice("en", rng, mix).name for _ in range(400)]
        self.assertEqual(set(names), {"slt", "awb"})
        self.assertTrue(250 < names.count("awb") < 350, names.count("awb"))
        self.assertEqual(random_voice("de", rng, mix).engine, "espeak")  # flite speaks English only
        for share, text, regional in ((0.3, "slt=0", ""), (0.3, "kal=1", ""), (0.3, "slt", ""), (0.3, "", ""),
                                      (1.5, "slt=1", ""), (0.3, "slt=1", "en-GB-scotland=0"),
                                      (0.3, "slt=1", "en-GB=1"), (0.3, "slt=1", "fr-CH")):
            with self.assertRaises(ValueError, msg=(text, regional)):
                VoiceMix.parse(share, text, regional)

    def test_regional_weights_set_which_espeak_voices_speak_their_language(self):
        mix = VoiceMix.parse(0.0, "slt=1", "en-GB-scotland=1,en-US-nyc=3,fr-CH=1")
        rng = random.Random(6)
        english = [random_voice("en", rng, mix).name.split("+")[0] for _ in range(400)]
        self.assertEqual(set(english), {"en-GB-scotland", "en-US-nyc"})
        self.assertTrue(250 < english.count("en-US-nyc") < 350, english.count("en-US-nyc"))
        self.assertEqual({random_voice("fr", rng, mix).name.split("+")[0] for _ in range(50)}, {"fr-CH"})
        self.assertEqual({random_voice("es", rng, mix).name.split("+")[0] for _ in range(50)}, {"es", "es-419"})

    def test_the_default_mix_draws_the_voices_earlier_seeds_drew(self):
        # the training sets are rebuilt from their seeds, so these voices were drawn by the code that made them
        rng = random.Random(11)
        tags = [random_voice(lang, rng).tag for lang in ("en", "fr", "de", "en", "es", "nl")]
        self.assertEqual(tags, ["espeak:en-GB-x-gbcwmd+pedro:r168:p53:s0.99", "espeak:fr-CH+benjamin:r134:p42:s1.00",
                                "espeak:de+klatt3:r218:p75:s1.07", "espeak:en+m7:r125:p67:s1.00",
                                "espeak:es-419+klatt2:r194:p50:s1.00", "espeak:nl+quincy:r178:p46:s1.00"])


class IsolationTests(unittest.TestCase):
    def test_a_crashing_synthesiser_costs_one_sentence(self):
        import os
        from lirra_train.data import speak
        synth = speak.IsolatedSynthesizer(timeout=30)
        voice = Voice("crash", "x", 0, 0, 1.0)
        original = speak.synthesize
        try:
            # The child runs the module's synthesize; make it die on one text.
            speak.synthesize = lambda text, v: os._exit(3) if text == "die" else np.full(4, 7, np.int16)
            np.testing.assert_array_equal(synth("ok", voice), [7, 7, 7, 7])
            with self.assertRaises(speak.SynthesisFailed):
                synth("die", voice)
            np.testing.assert_array_equal(synth("again", voice), [7, 7, 7, 7])  # a new child
            speak.synthesize = lambda text, v: (_ for _ in ()).throw(ValueError("bad voice"))
            synth.close()
            with self.assertRaises(speak.SynthesisFailed):
                synth("x", voice)
            self.assertEqual(synth.failures, 2)
        finally:
            speak.synthesize = original
            synth.close()


if __name__ == "__main__":
    unittest.main()
