import tempfile
import unittest
from pathlib import Path

import numpy as np

from lirra_train.data.shards import ShardWriter, open_split, pad_audio, split_folder


def clip(n, value):
    return np.full(n, value, dtype=np.int16)


class ShardTests(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.work = Path(self.tmp.name)
        self.folder = split_folder(self.work, "train")

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, clips):
        with ShardWriter(self.folder, name) as w:
            for audio, text, lang, src in clips:
                w.add(audio, text, lang, src)

    def test_clips_round_trip_across_shards_with_filters(self):
        self.write("a", [(clip(1600, 7), "eins zwei", "de", "espeak:de"),
                         (np.array([-32768, 0, 32767], np.int16), "ünïcödé ok", "en", "flite:slt")])
        self.write("b", [(clip(16000, -3), "trois", "fr", "human:asterisk")])
        split = open_split(self.work, "train")
        self.assertEqual(len(split), 3)
        got = {ex.text: ex for ex in split}
        np.testing.assert_array_equal(got["ünïcödé ok"].audio, [-32768, 0, 32767])
        self.assertEqual(got["trois"].lang, "fr")
        self.assertEqual(got["trois"].source, "human:asterisk")
        self.assertEqual(got["eins zwei"].audio.dtype, np.int16)
        np.testing.assert_array_equal(got["eins zwei"].audio, clip(1600, 7))
        self.assertAlmostEqual(split.seconds, (1600 + 3 + 16000) / 16000)
        self.assertEqual([c.text for c in open_split(self.work, "train", languages={"fr", "de"}).clips],
                         ["eins zwei", "trois"])
        self.assertEqual(len(open_split(self.work, "train", sources=["espeak", "flite"])), 2)
        self.assertEqual(len(open_split(self.work, "valid")), 0)

    def test_unfinished_shard_is_invisible(self):
        w = ShardWriter(self.folder, "busy")
        w.add(clip(10, 1), "x", "en", "espeak:en")
        self.assertEqual(len(open_split(self.work, "train")), 0)
        w.close()
        self.assertEqual(len(open_split(self.work, "train")), 1)

    def test_batches_cover_every_clip_once_within_budget(self):
        rng = np.random.default_rng(0)
        lengths = rng.integers(1600, 16000 * 12, size=200)
        self.write("s", [(clip(int(n), 1), f"t{i}", "en", "espeak") for i, n in enumerate(lengths)])
        self.write("long", [(clip(16000 * 30, 1), "long", "en", "espeak")])
        split = open_split(self.work, "train")
        batches = split.batch_indices(max_seconds=40, seed=3, epoch=1)
        flat = sorted(i for b in batches for i in b)
        self.assertEqual(flat, list(range(len(split))))
        for b in batches:
            longest = max(split.clips[i].samples for i in b)
            self.assertTrue(len(b) == 1 or longest * len(b) <= 40 * 16000)
        self.assertEqual(batches, split.batch_indices(max_seconds=40, seed=3, epoch=1))
        self.assertNotEqual(batches, split.batch_indices(max_seconds=40, seed=3, epoch=2))

    def test_language_repeats_draw_copies_in_separate_batches(self):
        rng = np.random.default_rng(1)
        clips = [(clip(int(n), 1), f"{lang}{i}", lang, "espeak")
                 for lang in ("en", "fr", "de", "it") for i, n in enumerate(rng.integers(1600, 16000 * 4, size=100))]
        self.write("r", clips)
        split = open_split(self.work, "train")
        repeat = {"fr": 2.0, "de": 0.0, "it": 1.5}
        batches = split.batch_indices(max_seconds=20, seed=3, epoch=0, repeat=repeat)
        for b in batches:
            self.assertEqual(len(b), len(set(b)), "a batch holds one clip twice")
        drawn = {}
        for i in (i for b in batches for i in b):
            drawn[i] = drawn.get(i, 0) + 1
        per_lang = {}
        for i, c in enumerate(split.clips):
            per_lang.setdefault(c.lang, []).append(drawn.get(i, 0))
        self.assertEqual(set(per_lang["en"]), {1})
        self.assertEqual(set(per_lang["fr"]), {2})
        self.assertEqual(set(per_lang["de"]), {0})
        self.assertEqual(set(per_lang["it"]), {1, 2})
        self.assertTrue(35 <= per_lang["it"].count(2) <= 65, per_lang["it"].count(2))
        self.assertEqual(batches, split.batch_indices(max_seconds=20, seed=3, epoch=0, repeat=repeat))
        self.assertEqual(split.batch_indices(max_seconds=20, seed=3, epoch=0, repeat={}),
                         split.batch_indices(max_seconds=20, seed=3, epoch=0))

    def test_source_repeats_multiply_the_language_weight(self):
        clips = [(clip(1600 * (i + 1), 1), f"{lang}{src}{i}", lang, src)
                 for lang in ("en", "fr") for src in ("espeak:en", "piper:en_US-bryce") for i in range(20)]
        self.write("s", clips)
        split = open_split(self.work, "train")
        batches = split.batch_indices(max_seconds=20, seed=3, epoch=0, repeat={"piper": 3.0, "fr": 0.5, "en": 2.0})
        drawn = {}
        for i in (i for b in batches for i in b):
            drawn[i] = drawn.get(i, 0) + 1
        per_kind = {}
        for i, c in enumerate(split.clips):
            per_kind.setdefault((c.lang, c.source.split(":")[0]), []).append(drawn.get(i, 0))
        self.assertEqual(set(per_kind[("en", "espeak")]), {2})
        self.assertEqual(set(per_kind[("en", "piper")]), {6})
        self.assertEqual(set(per_kind[("fr", "piper")]), {1, 2})  # 1.5: once, a second time at even odds
        self.assertTrue(set(per_kind[("fr", "espeak")]) <= {0, 1})

    def test_pad_audio_scales_and_pads(self):
        self.write("p", [(np.array([16384, -32768], np.int16), "a", "en", "e"),
                         (np.array([1], np.int16), "b", "en", "e")])
        audio, lengths = pad_audio(list(open_split(self.work, "train")))
        self.assertEqual(audio.dtype, np.float32)
        np.testing.assert_array_equal(lengths, [2, 1])
        np.testing.assert_allclose(audio, [[0.5, -1.0], [1 / 32768, 0.0]])


if __name__ == "__main__":
    unittest.main()
