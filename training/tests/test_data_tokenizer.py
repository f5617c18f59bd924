import struct
import tempfile
import unittest
from pathlib import Path

from lirra_train import LANGUAGES
from lirra_train.data.everyday import PHRASES, everyday_sentences
from lirra_train.data.tokenizer import (KIND_BYTE, BlobVocabulary, END_ID, START_ID, Tokenizer, UNK_ID,
                                        language_token, train)

TRICKY = ["", "a", "Straße und Übermaß", "l'été dernier, déjà vu?", "Zażółć gęślą jaźń.",
          "two  spaces and a trailing space ", " leading", "emoji \U0001F600 and ǅ and Ω", "x" * 300,
          "<|en|> is not a token here", "tab\tinside"]


class TokenizerTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        lines = [s for lang in LANGUAGES for s in everyday_sentences(lang, random_numbers=150, filled=150)]
        lines += [p for phrases in PHRASES.values() for p in phrases]
        cls.lines = lines
        cls.tok = train(lines, Path(cls.tmp.name) / "t", vocab_size=600)
        cls.blob = cls.tok.vocabulary_blob()
        cls.vocab = BlobVocabulary(cls.blob)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_blob_header_and_layout(self):
        n, special_a, end, start, unknown, add_prefix, byte_fallback = struct.unpack_from("<5I2B", self.blob)
        self.assertEqual(n, 600 + len(LANGUAGES))
        self.assertEqual((end, start, unknown), (END_ID, START_ID, UNK_ID))
        self.assertLess(special_a, n)
        self.assertEqual((add_prefix, byte_fallback), (1, 1))
        self.assertEqual(self.blob[22:24], b"\0\0")
        self.assertEqual(len(self.vocab.texts), n)
        # Language tokens fill the end of the vocabulary, in LANGUAGES order.
        for k, lang in enumerate(LANGUAGES):
            self.assertEqual(self.vocab.texts[self.tok.first_language_id + k], language_token(lang).encode())
            self.assertEqual(self.tok.language_ids[lang], 600 + k)
        self.assertFalse(any(t.startswith(b"<|") for t in self.vocab.texts[:self.tok.first_language_id]))
        # Every byte value has exactly one byte token, and no text appears twice.
        self.assertEqual(sorted(self.vocab.byte_ids), sorted(i for i, k in enumerate(self.vocab.kinds) if k == KIND_BYTE))
        self.assertNotIn(-1, self.vocab.byte_ids)
        self.assertEqual(len(set(self.vocab.texts)), n)

    def test_blob_encodes_and_detokenises_like_sentencepiece(self):
        for text in self.lines[::7] + TRICKY:
            with self.subTest(text=text[:40]):
                ids = self.tok.encode(text)
                if text:  # SentencePiece gives nothing for empty input; the blob gives the prefix alone
                    self.assertEqual(self.vocab.encode(text), ids)
                self.assertEqual(self.vocab.detokenise(ids).decode("utf-8"), self.tok.decode(ids))
                if "\t" not in text:
                    self.assertEqual(self.tok.decode(ids), text)

    def test_sequence_and_reload(self):
        seq = self.tok.sequence("Tak.", "pl")
        self.assertEqual(seq[:2], [START_ID, self.tok.language_ids["pl"]])
        self.assertEqual(seq[-1], END_ID)
        self.assertEqual(self.tok.decode(seq), "Tak.")
        again = Tokenizer.load(self.tok.model_path)
        self.assertEqual(again.vocabulary_blob(), self.blob)

    def test_equal_scores_merge_the_left_pair_first(self):
        vocab = BlobVocabulary(_blob([("a", 0), ("b", 0), ("ab", -1.0), ("ba", -1.0)]))
        ids = vocab.encode("aba", add_prefix=False)
        self.assertEqual([vocab.texts[i] for i in ids], [b"ab", b"a"])
        self.assertEqual(vocab.detokenise(ids), b"aba")


def _blob(pieces):
    """A minimal blob: specials, then the given (text, score) ordinary pieces."""
    records = [("<unk>", 0.0, 1), ("<s>", 0.0, 2), ("</s>", 0.0, 2)] + [(t, s, 0) for t, s in pieces]
    out = bytearray(struct.pack("<5I4B", len(records), 0, 2, 1, 0, 0, 0, 0, 0))
    for text, score, kind in records:
        raw = text.encode()
        out += struct.pack("<fBH", score, kind, len(raw)) + raw
    return bytes(out)


if __name__ == "__main__":
    unittest.main()
