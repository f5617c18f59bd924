import ctypes.util
import hashlib
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from lirra_train.data.generate import TINY, generate, parse_hours
from lirra_train.data.shards import open_split
from lirra_train.data.speak import VoiceMix


@unittest.skipUnless(ctypes.util.find_library("espeak-ng"), "libespeak-ng not installed")
class GenerateTests(unittest.TestCase):
    def test_tiny_run_writes_clips_of_known_sentences(self):
        with tempfile.TemporaryDirectory() as work:
            made = generate(work, "train", ["en", "pl"], {"en": 0.01, "pl": 0.005}, "t", seed=3,
                            multi_share=0.5, voices=VoiceMix(0.5), shard_seconds=20, tiny=True)
            self.assertGreaterEqual(made["en"], 36)
            split = open_split(work, "train")
            self.assertGreater(len(split.shard_names), 2)  # shards closed every 20 s of audio
            langs = set()
            for ex in split:
                langs.add(ex.lang)
                self.assertTrue(0.5 <= ex.seconds <= 30.0, ex.seconds)
                rest = ex.text
                while rest:  # the text is whole sentences of the language, joined by spaces
                    match = [s for s in TINY[ex.lang] if rest == s or rest.startswith(s + " ")]
                    self.assertTrue(match, ex.text)
                    rest = rest[len(max(match, key=len)):].lstrip(" ")
            self.assertEqual(langs, {"en", "pl"})
            self.assertAlmostEqual(sum(c.seconds for c in split.clips if c.lang == "en"), made["en"])

    def test_clips_do_not_depend_on_the_process(self):
        # The same seed and job give the same audio whatever the process's string-hash salt.
        script = ("import sys; from lirra_train.data.generate import generate; "
                  "from lirra_train.data.speak import VoiceMix; "
                  "generate(sys.argv[1], 'train', ['en'], {'en': 0.01}, 't', seed=5, multi_share=0.5, "
                  "voices=VoiceMix(0.0), shard_seconds=900, tiny=True); "
                  "import numpy as np; from lirra_train.data.augment import noise_slice; "
                  "open(sys.argv[1] + '/hum', 'wb').write(noise_slice(4000, np.random.default_rng(0), 'hum').tobytes())")
        digests = []
        for salt in ("1", "2"):
            with tempfile.TemporaryDirectory() as work:
                env = dict(os.environ, PYTHONHASHSEED=salt)
                subprocess.run([sys.executable, "-c", script, work], env=env, check=True, capture_output=True,
                               cwd=Path(__file__).resolve().parents[1])
                pcm = sorted(Path(work, "audio", "train").glob("*.pcm")) + [Path(work, "hum")]
                digests.append([hashlib.sha256(p.read_bytes()).hexdigest() for p in pcm])
        self.assertTrue(digests[0])
        self.assertEqual(digests[0], digests[1])

    def test_augment_strength_reaches_the_clips(self):
        def pcm(**kw):
            with tempfile.TemporaryDirectory() as work:
                generate(work, "train", ["en"], {"en": 0.003}, "s", seed=4, multi_share=0.0, voices=VoiceMix(0.0),
                         shard_seconds=900, tiny=True, **kw)
                return [p.read_bytes() for p in sorted(Path(work, "audio", "train").glob("*.pcm"))]
        usual = pcm()
        self.assertEqual(usual, pcm(strength=1.0))
        self.assertNotEqual(usual, pcm(strength=0.0))

    def test_parse_hours(self):
        self.assertEqual(parse_hours("2", ["en", "de"]), {"en": 2.0, "de": 2.0})
        self.assertEqual(parse_hours("en=3,de=1.5", ["en", "de", "fr"]), {"en": 3.0, "de": 1.5, "fr": 0.0})


if __name__ == "__main__":
    unittest.main()
