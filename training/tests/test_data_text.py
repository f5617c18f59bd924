import unittest

from lirra_train.data.corpus import po_pairs
from lirra_train.data.everyday import number_words
from lirra_train.data.textclean import clean_sentence, key, sentences, split_of


class CleaningTests(unittest.TestCase):
    def test_cleaning_table(self):
        cases = [
            # (language, raw, expected or None)
            ("en", "This is the house of the \u201cbig\u201d dog \u2014 really.", "This is the house of the big dog, really."),
            ("en", "  Open   the file\u2026 ", "Open the file"),
            ("fr", "C\u2019est l\u2019\u00e9t\u00e9, n\u2019est-ce pas ?", "C'est l'\u00e9t\u00e9, n'est-ce pas?"),
            ("de", "Die Argumente sind f\u00fcr die Kurz- und Langform gleich.", "Die Argumente sind f\u00fcr die Kurz- und Langform gleich."),
            ("es", "\u00bfD\u00f3nde est\u00e1 la biblioteca?", "\u00bfD\u00f3nde est\u00e1 la biblioteca?"),
            ("en", "Cannot open %s: file not found", None),          # format placeholder
            ("en", "Run ls -la in the folder.", None),               # option
            ("en", "The value is 42 today.", None),                   # digits
            ("en", "Use <b>bold</b> here.", None),                     # markup
            ("en", "Call getValue to read the setting.", None),       # code identifier
            ("de", "The cat is on the mat and it is happy.", None),  # another language
            ("pl", "Za\u017c\u00f3\u0142\u0107 g\u0119\u015bl\u0105 ja\u017a\u0144, to jest test.", "Za\u017c\u00f3\u0142\u0107 g\u0119\u015bl\u0105 ja\u017a\u0144, to jest test."),
            ("en", "Stra\u00dfe is not English.", None),                # letter of another language
            ("en", "See the manual (section five).", None),           # brackets
            ("en", "e.g. this is it and more.", None),                # abbreviation
        ]
        for lang, raw, expected in cases:
            with self.subTest(raw=raw):
                self.assertEqual(clean_sentence(raw, lang), expected)

    def test_sentence_split(self):
        self.assertEqual(sentences("Hallo Welt. Wie geht es?  Gut! ja."), ["Hallo Welt.", "Wie geht es?", "Gut! ja."])

    def test_split_follows_the_folded_text(self):
        self.assertEqual(key("Hello,  World!"), "hello world")
        self.assertEqual(split_of("Hello, world!"), split_of("hello world"))
        counts = {"train": 0, "valid": 0, "test": 0}
        for i in range(20000):
            counts[split_of(f"sentence number {i}")] += 1
        self.assertTrue(150 < counts["valid"] < 250 and 150 < counts["test"] < 250, counts)

    def test_po_pairs(self):
        po = 'msgid ""\nmsgstr "header"\n\nmsgid "Open"\nmsgstr "\\u00d6ffnen"\n\nmsgid "a "\n"b\\"c"\nmsgstr ""\n"x\\ny"\n'
        self.assertEqual(list(po_pairs(po)), [("Open", "\\u00d6ffnen"), ('a b"c', "x\ny")])


class NumberWordTests(unittest.TestCase):
    def test_number_words(self):
        cases = {
            "en": {21: "twenty-one", 101: "one hundred and one", 2024: "two thousand and twenty-four"},
            "de": {1: "eins", 21: "einundzwanzig", 101: "einhunderteins", 1000: "eintausend"},
            "fr": {21: "vingt et un", 71: "soixante et onze", 80: "quatre-vingts", 91: "quatre-vingt-onze", 200: "deux cents"},
            "es": {21: "veintiuno", 100: "cien", 115: "ciento quince", 21000: "veintiún mil"},
            "it": {21: "ventuno", 23: "ventitré", 28: "ventotto", 2000: "duemila"},
            "nl": {21: "eenentwintig", 22: "tweeëntwintig", 1000: "duizend"},
            "pl": {2: "dwa", 200: "dwieście", 2000: "dwa tysiące", 5000: "pięć tysięcy", 12000: "dwanaście tysięcy"},
        }
        for lang, table in cases.items():
            for n, words in table.items():
                with self.subTest(lang=lang, n=n):
                    self.assertEqual(number_words(n, lang), words)



class HumanPromptTests(unittest.TestCase):
    def test_usable_prompt_texts(self):
        from lirra_train.data.human import usable
        cases = [("Thank you.", 0.8, True), ("One.", 0.7, True), ("Thank you.", 0.1, False),
                 ("un suono di beep discendente", 0.7, False),
                 ("Il tuo messaggio provvisorio di saluto è stato eliminato vm-then-pound: poi premere cancel", 3.4, False),
                 ("After the tone say your name and then press the pound key.", 3.5, True)]
        for text, seconds, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(usable(text, seconds), expected)

    def test_a_name_with_two_texts_is_left_out(self):
        from unittest import mock
        from lirra_train.data import human
        listed = [("digits/0", "cero"), ("digits/0", "diez"), ("digits/2", "dos"), ("digits/2", "dos"),
                  ("vm-goodbye", "Adiós.")]
        with mock.patch.object(human, "asterisk_prompts", return_value=listed):
            self.assertEqual(human.prompt_texts("es"), {"digits/2": "dos", "vm-goodbye": "Adiós."})


if __name__ == "__main__":
    unittest.main()
