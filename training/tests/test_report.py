import unittest

from lirra_train.report import bootstrap, paired_difference, score, wilson
from lirra_train.yardstick import parse_shown


class ReportTests(unittest.TestCase):
    def test_evaluate_output_is_read_back_clip_by_clip(self):
        shown = ("evaluate | 50.0% 1/2 clip\n"
                 "a.wav\ten->en\t2.8 s\tgo forward ten meters\n\tref\tgo forward ten meters\n"
                 "test:17\tfr->de\t11.0 s\t\n\tref\tallume la lumière\n"
                 "all: CER 1.00 % WER 2.00 %, language ID 1/2\n")
        self.assertEqual(parse_shown(shown), [("a.wav", "en", "en", "2.8", "go forward ten meters", "go forward ten meters"),
                                              ("test:17", "fr", "de", "11.0", "", "allume la lumière")])

    def test_scores_pool_clips_with_intervals_around_them(self):
        rows = [{"lang": "en", "hyp_lang": "en", "ref": "go forward ten meters", "hyp": "Go forward 10 meters."},
                {"lang": "en", "hyp_lang": "fr", "ref": "stop", "hyp": "stop"},
                {"lang": "fr", "hyp_lang": "fr", "ref": "oui", "hyp": "non"}]
        s = score(rows)
        self.assertEqual(s["en"]["clips"], 2)
        self.assertAlmostEqual(s["en"]["wer"][0], 1 / 5)  # the digits count as a word error
        self.assertAlmostEqual(s["all"]["lid"][0], 2 / 3)
        for key in ("cer", "wer", "lid"):
            rate, low, high = s["all"][key]
            self.assertTrue(low <= rate <= high, key)
        self.assertIsNone(score(rows[2:])["fr"]["cer"][1])  # no interval from one clip
        rate, low, high = bootstrap([1] * 50 + [0] * 50, [1] * 100)
        self.assertAlmostEqual(rate, 0.5)
        self.assertTrue(0.38 < low < 0.45 and 0.55 < high < 0.62, (low, high))
        self.assertAlmostEqual(wilson(45, 92)[1], 0.3895, places=3)  # Wilson by hand


    def test_paired_difference_sees_a_small_steady_gain_that_separate_intervals_hide(self):
        # Clips of very different difficulty; the new model fixes one character in each.
        base = [{"name": f"c{i}", "lang": "en", "hyp_lang": "en", "ref": "abcdefghij", "hyp": "abcdefghij"[:10 - i]}
                for i in range(1, 9)]
        new = [dict(r, hyp="abcdefghij"[:11 - int(r["name"][1:])]) for r in base]
        diff, low, high = paired_difference(base, new)
        self.assertAlmostEqual(diff, -8 / 80)
        self.assertTrue(low <= diff <= high < 0)
        base_interval, new_interval = score(base)["en"]["cer"][1:], score(new)["en"]["cer"][1:]
        self.assertGreater(new_interval[1], base_interval[0])  # the rates' own intervals overlap


if __name__ == "__main__":
    unittest.main()
