import tempfile
import unittest
from pathlib import Path

import numpy as np

from lirra_train.data.conditions import CONDITIONS, parse_voice, write_conditions
from lirra_train.data.speak import SynthesisFailed
from lirra_train.evaluate import list_items, read_wav


def tone(text, voice):
    if text == "fails":
        raise SynthesisFailed("no")
    t = np.arange(8000 + 800 * len(text)) / 16000
    return (8000 * np.sin(2 * np.pi * 220 * t)).astype(np.int16)


class ConditionsTest(unittest.TestCase):
    def test_folders_hold_every_sentence_in_every_condition_with_the_same_noise_for_each_voice(self):
        voices = [parse_voice("flite:slt"), parse_voice("espeak:en-us")]
        with tempfile.TemporaryDirectory() as tmp:
            folders = write_conditions(Path(tmp), ["one", "fails", "three words here"], voices, list(CONDITIONS),
                                       synthesize=tone)
            self.assertEqual(len(folders), 2 * len(CONDITIONS))
            items = {f.name: list(list_items(f, "en")) for f in folders}
            for name, pairs in items.items():
                self.assertEqual([ref for _, _, ref in pairs], ["one", "three words here"], name)
            audio = {name: read_wav(pairs[1][0]) for name, pairs in items.items()}
        # Both voices here speak the same tone: their noisy copies match only if the noise does.
        np.testing.assert_array_equal(audio["flite-slt-noise10"], audio["espeak-en-us-noise10"])
        self.assertFalse(np.array_equal(audio["flite-slt-clean"], audio["flite-slt-noise10"]))
        self.assertAlmostEqual(float(np.abs(audio["flite-slt-clean"]).max()), 10 ** (-6 / 20), places=3)

    def test_voices_name_their_engine(self):
        self.assertEqual(parse_voice("flite:awb").tag, "flite:awb:r0:p0:s1.00")
        for bad in ("slt", "flite:", "flite:kal", "festival:kal"):
            with self.assertRaises(ValueError):
                parse_voice(bad)
