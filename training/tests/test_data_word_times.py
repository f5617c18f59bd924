import ctypes.util
import random
import tempfile
import unittest
from pathlib import Path

import numpy as np

from lirra_train.data.augment import filter_clip, to_float, to_int16
from lirra_train.data.generate import SentenceStream, make_clip
from lirra_train.data.shards import ShardWriter, open_split, split_folder
from lirra_train.data.shards import Example
from lirra_train.data.speak import Voice, VoiceMix, synthesize_timed, word_starts
from lirra_train.data.word_cut import LATEST, cut_inside_word

HAVE_ESPEAK = ctypes.util.find_library("espeak-ng") is not None


def onsets(audio, threshold=300.0, quiet=0.1):
    """Sample times (s) where the 5 ms energy first rises above the threshold after at
    least `quiet` seconds below it."""
    x = audio.astype(np.float64)
    energy = np.sqrt(np.convolve(x * x, np.ones(80) / 80, "same"))
    loud = energy > threshold
    gap = int(quiet * 16000)
    return [i / 16000 for i in range(1, len(loud)) if loud[i] and not loud[max(0, i - gap):i].any()]


class WordStartTests(unittest.TestCase):
    def test_events_map_to_the_words_of_the_text(self):
        cases = [  # text, (1-based character position, ms) events, starts
            ("one two", [(1, 0), (5, 300)], [0, 300]),
            ("one two", [(1, 0), (2, 50), (5, 300)], [0, 300]),      # a second event in a word is ignored
            ("one - two", [(1, 0), (7, 400)], [0, 400, 400]),        # marks start with what follows
            ("one two ...", [(1, 0), (5, 300)], [0, 300, 300]),      # and at the end with what came before
            ("one two", [(1, 0)], None),                             # a spoken word without its event
            ("one two", [(1, 500), (5, 300)], None),                 # times running backwards
            ("zażółć gęślą", [(1, 0), (8, 420)], [0, 420]),          # positions count characters
        ]
        for text, events, want in cases:
            with self.subTest(text=text, events=events):
                self.assertEqual(word_starts(text, events), want)


@unittest.skipUnless(HAVE_ESPEAK, "libespeak-ng not installed")
class SpokenTimesTests(unittest.TestCase):
    WORDS = "seven. ... sister. ... mister. ... bottle."  # the marks make long pauses

    def test_word_times_fall_on_the_energy_onsets(self):
        for name, rate, speed in [("en", 160, 1.0), ("en-US+m3", 120, 0.9), ("fr", 200, 1.12)]:
            with self.subTest(voice=name, speed=speed):
                audio, words = synthesize_timed(self.WORDS, Voice("espeak", name, rate, 50, speed))
                found = onsets(audio)
                self.assertEqual(len(found), 4)
                np.testing.assert_allclose([a for a, _ in words[::2]], found, atol=0.025)
                self.assertEqual([b for _, b in words[:-1]], [a for a, _ in words[1:]])
                self.assertAlmostEqual(words[-1][1], np.flatnonzero(np.abs(audio) > 200)[-1] / 16000, places=3)

    def test_clip_times_survive_cuts_pauses_and_leading_silence(self):
        timed = lambda text, voice: synthesize_timed(text, voice)
        timed.timed = True
        stream = SentenceStream(["seven.", "sister. ... bottle.", "mister."], random.Random(2))
        for seed in range(3):
            with self.subTest(seed=seed):
                audio, text, _, words = make_clip(stream, "en", random.Random(seed), np.random.default_rng(seed),
                                                  1.0, VoiceMix(share=0.0), timed, strength=0.0)
                self.assertEqual(len(words), len(text.split()))
                # the level is random: find onsets against the clip's own peak
                found = onsets(audio, threshold=0.02 * np.abs(audio).max())
                spoken = [a for (a, _), w in zip(words, text.split()) if w != "..."]
                np.testing.assert_allclose(spoken, found, atol=0.025)

class FilterTimingTests(unittest.TestCase):
    def test_rooms_and_bands_leave_onsets_in_place(self):
        rng = np.random.default_rng(4)
        x = np.zeros(32000, np.float32)
        x[8000:12800] = rng.standard_normal(4800) * 0.2  # a burst from 0.5 s
        for rt60, band in [(0.3, None), (0.9, None), (None, (300, 3400)), (0.6, (80, 7000))]:
            with self.subTest(rt60=rt60, band=band):
                y = to_int16(filter_clip(x, rng, rt60, band))
                self.assertAlmostEqual(onsets(y, threshold=0.05 * np.abs(y).max())[0], 0.5, delta=0.01)  # a quarter of an encoder frame


class ManifestWordTests(unittest.TestCase):
    def test_word_times_round_trip_and_old_manifests_load(self):
        with tempfile.TemporaryDirectory() as tmp:
            folder = split_folder(tmp, "train")
            with ShardWriter(folder, "a") as w:
                w.add(np.zeros(1600, np.int16), "two words", "en", "espeak:en", [[0.1, 0.3], [0.3, 0.09999]])
                w.add(np.zeros(800, np.int16), "untimed", "en", "flite:slt")
                with self.assertRaises(ValueError):
                    w.add(np.zeros(800, np.int16), "three words here", "en", "espeak:en", [[0.0, 0.1]])
            (folder / "old.jsonl").write_text('{"o": 0, "n": 4, "lang": "de", "text": "alt", "src": "espeak:de"}\n')
            (folder / "old.pcm").write_bytes(bytes(8))
            split = open_split(tmp, "train")
            got = {ex.text: ex.words for ex in split}
            self.assertEqual(got, {"two words": ((0.1, 0.3), (0.3, 0.1)), "untimed": None, "alt": None})


if __name__ == "__main__":
    unittest.main()


class WordCutTests(unittest.TestCase):
    TIMES = ((0.1, 0.5), (0.5, 0.9), (0.9, 1.6))

    def clip(self, text="one two three", words=TIMES, seconds=1.8):
        return Example(np.arange(int(seconds * 16000), dtype=np.int16), text, "en", "espeak:x", words)

    def test_a_cut_falls_early_in_a_later_word_and_drops_it(self):
        ex = self.clip()
        seen = set()
        for seed in range(200):
            cut = cut_inside_word(ex, np.random.default_rng(seed))
            k = len(cut.words)
            seen.add(k)
            start, end = self.TIMES[k]
            self.assertEqual(cut.text, " ".join("one two three".split()[:k]))
            self.assertEqual(cut.words, self.TIMES[:k])
            self.assertTrue(start * 16000 <= len(cut.audio) <= (start + LATEST * (end - start)) * 16000 + 1)
            self.assertTrue(np.array_equal(cut.audio, ex.audio[:len(cut.audio)]))
        self.assertEqual(seen, {1, 2}, "every word after the first can be the torn one")

    def test_clips_it_cannot_cut_stay_whole(self):
        cases = {
            "no times": self.clip(words=None),
            "one word": self.clip(text="one", words=self.TIMES[:1]),
            "times for other words": self.clip(text="one two", words=self.TIMES),
            "overlapping words": self.clip(words=((0.1, 0.7), (0.5, 1.0), (0.9, 1.6))),
            "audio ends before the word": self.clip(seconds=0.4),
        }
        for name, ex in cases.items():
            for seed in range(20):
                self.assertIs(cut_inside_word(ex, np.random.default_rng(seed)), ex, name)
