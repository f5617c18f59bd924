"""The model's token vocabulary: a SentencePiece BPE model with byte fallback, plus the
seven language tokens "<|en|>" ... "<|pl|>" at the end of the vocabulary.

Ids: 0 unknown "<unk>", 1 start "<s>", 2 end "</s>", 3 special A "<pad>" (padding in
training), 4..259 the byte tokens <0x00>..<0xFF>, then the merged pieces up to L0 - 1;
L0 + k is the language token of LANGUAGES[k]. The teacher-forced sequence of a clip is
[start, language, text..., end].

    tok = Tokenizer.load("training/assets/tokenizer/lirra.model")
    ids = tok.encode("Hello there.")          # text ids only
    seq = tok.sequence("Hello there.", "en")  # [start, <|en|>, ..., end]
    tok.decode(ids) == "Hello there."
    blob = tok.vocabulary_blob()              # the archive's vocabulary entry

    python3 -m lirra_train.data.tokenizer train --vocab-size 2048   # builds from the corpus
    python3 -m lirra_train.data.tokenizer measure --sizes 1024,2048,4096
"""

import argparse
import heapq
import random
import shutil
import struct
from pathlib import Path

import sentencepiece as spm

from .. import LANGUAGES, work_dir
from .generate import read_sentences

UNK_ID, START_ID, END_ID, PAD_ID = 0, 1, 2, 3
SPECIAL_A_ID = PAD_ID
ASSETS = Path(__file__).resolve().parents[2] / "assets" / "tokenizer"

# Kinds of the vocabulary blob's token records.
KIND_ORDINARY, KIND_UNKNOWN, KIND_CONTROL, KIND_USER, KIND_BYTE = 0, 1, 2, 3, 4
SPACE = "\u2581"


def language_token(lang: str) -> str:
    return f"<|{lang}|>"


class Tokenizer:
    def __init__(self, processor: spm.SentencePieceProcessor, model_path=None):
        self.sp = processor
        self.model_path = model_path
        self.text_vocab_size = processor.get_piece_size()  # L0: the first language token id
        self.vocab_size = self.text_vocab_size + len(LANGUAGES)
        self.start_id, self.end_id, self.unk_id, self.special_a_id = START_ID, END_ID, UNK_ID, SPECIAL_A_ID
        self.pad_id = PAD_ID
        self.language_ids = {lang: self.text_vocab_size + k for k, lang in enumerate(LANGUAGES)}
        assert processor.unk_id() == UNK_ID and processor.bos_id() == START_ID
        assert processor.eos_id() == END_ID and processor.pad_id() == PAD_ID

    @classmethod
    def load(cls, path=None):
        path = Path(path) if path else ASSETS / "lirra.model"
        sp = spm.SentencePieceProcessor()
        sp.Load(str(path))
        return cls(sp, path)

    @property
    def first_language_id(self):
        return self.text_vocab_size

    def encode(self, text: str):
        return self.sp.EncodeAsIds(text)

    def decode(self, ids):
        return self.sp.DecodeIds([int(i) for i in ids if 0 <= int(i) < self.text_vocab_size])

    def sequence(self, text: str, lang: str):
        return [self.start_id, self.language_ids[lang]] + self.encode(text) + [self.end_id]

    def piece(self, i: int) -> str:
        if i >= self.text_vocab_size:
            return language_token(LANGUAGES[i - self.text_vocab_size])
        return self.sp.IdToPiece(i)

    def kind(self, i: int) -> int:
        if i >= self.text_vocab_size:
            return KIND_ORDINARY
        if self.sp.IsByte(i):
            return KIND_BYTE
        if self.sp.IsUnknown(i):
            return KIND_UNKNOWN
        if self.sp.IsControl(i):
            return KIND_CONTROL
        return KIND_ORDINARY

    def vocabulary_blob(self) -> bytes:
        """The raw-bytes archive entry: header (count, special A, end, start, unknown,
        add-prefix flag, byte-fallback flag, 2 reserved bytes) and one record per token
        (f32 score, u8 kind, u16 text length, UTF-8 text)."""
        out = bytearray(struct.pack("<5I4B", self.vocab_size, self.special_a_id, self.end_id,
                                    self.start_id, self.unk_id, 1, 1, 0, 0))
        for i in range(self.vocab_size):
            text = self.piece(i).encode("utf-8")
            score = self.sp.GetScore(i) if i < self.text_vocab_size else 0.0
            out += struct.pack("<fBH", score, self.kind(i), len(text)) + text
        return bytes(out)


class BlobVocabulary:
    """Reads a vocabulary blob and encodes / detokenises the way the engine does: merge
    the highest-scoring adjacent pair first (leftmost on ties), bytes as the fallback.
    Used to check a blob against SentencePiece."""

    def __init__(self, blob: bytes):
        if len(blob) < 24:
            raise ValueError("vocabulary blob shorter than its header")
        n, self.special_a, self.end, self.start, self.unknown = struct.unpack_from("<5I", blob, 0)
        self.add_prefix, self.byte_fallback = blob[20], blob[21]
        self.texts, self.scores, self.kinds = [], [], []
        self.byte_ids = [-1] * 256
        self.ids = {}
        pos = 24
        for i in range(n):
            score, kind, length = struct.unpack_from("<fBH", blob, pos)
            pos += 7
            text = blob[pos:pos + length]
            if len(text) != length:
                raise ValueError("token record runs past the blob")
            pos += length
            self.texts.append(text)
            self.scores.append(score)
            self.kinds.append(kind)
            if kind == KIND_BYTE:
                self.byte_ids[int(text[3:5], 16)] = i
            self.ids.setdefault(text, i)  # lookup finds the first id of a text
        if max(self.special_a, self.end, self.start, self.unknown) >= n:
            raise ValueError("special id outside the vocabulary")

    def detokenise(self, ids) -> bytes:
        out = bytearray()
        for i in ids:
            if i < 0 or i >= len(self.texts):
                continue
            kind = self.kinds[i]
            if kind == KIND_BYTE:
                out.append(int(self.texts[i][3:5], 16))
            elif kind not in (KIND_UNKNOWN, KIND_CONTROL):
                out += self.texts[i]
        text = bytes(out).replace(SPACE.encode(), b" ")
        if self.add_prefix and text.startswith(b" "):
            text = text[1:]
        return text

    def encode(self, text: str, add_prefix=True):
        work = ((SPACE if add_prefix and self.add_prefix else "") + text.replace(" ", SPACE)).encode("utf-8")
        symbols = []  # UTF-8 characters as byte strings
        i = 0
        while i < len(work):
            lead = work[i]
            width = 2 if 0xC0 <= lead <= 0xDF else 3 if 0xE0 <= lead <= 0xEF else 4 if 0xF0 <= lead <= 0xF7 else 1
            symbols.append(work[i:i + width])
            i += width
        prev = list(range(-1, len(symbols) - 1))
        nxt = list(range(1, len(symbols) + 1))
        heap = []

        def offer(left):
            right = nxt[left]
            if right >= len(symbols):
                return
            joined = symbols[left] + symbols[right]
            tid = self.ids.get(joined)
            if tid is not None:
                heapq.heappush(heap, (-self.scores[tid], left, len(joined)))

        for k in range(len(symbols) - 1):
            offer(k)
        while heap:
            _, left, size = heapq.heappop(heap)
            right = nxt[left] if symbols[left] else len(symbols)
            if not symbols[left] or right >= len(symbols) or len(symbols[left]) + len(symbols[right]) != size:
                continue
            symbols[left] += symbols[right]
            symbols[right] = b""
            nxt[left] = nxt[right]
            if nxt[left] < len(symbols):
                prev[nxt[left]] = left
            if prev[left] >= 0:
                offer(prev[left])
            offer(left)
        out = []
        for s in symbols:
            if not s:
                continue
            tid = self.ids.get(s)
            if tid is not None:
                out.append(tid)
            elif self.byte_fallback:
                out += [self.byte_ids[b] for b in s]
            else:
                out.append(self.unknown)
        return out


# ---- building ------------------------------------------------------------------------------

def training_text(work, per_language, seed):
    """Up to per_language training sentences of each language, shuffled."""
    rng = random.Random(seed)
    lines = []
    for lang in LANGUAGES:
        sentences = read_sentences(work, lang, "train")
        rng.shuffle(sentences)
        lines += sentences[:per_language]
    rng.shuffle(lines)
    return lines


def train(lines, out_prefix: Path, vocab_size: int):
    out_prefix.parent.mkdir(parents=True, exist_ok=True)
    text_file = out_prefix.parent / "training-text.txt"
    text_file.write_text("".join(l + "\n" for l in lines), encoding="utf-8")
    spm.SentencePieceTrainer.Train(
        input=str(text_file), model_prefix=str(out_prefix), model_type="bpe", vocab_size=vocab_size,
        byte_fallback=True, character_coverage=1.0, normalization_rule_name="identity",
        add_dummy_prefix=True, remove_extra_whitespaces=False, split_digits=True,
        unk_id=UNK_ID, bos_id=START_ID, eos_id=END_ID, pad_id=PAD_ID,
        unk_piece="<unk>", bos_piece="<s>", eos_piece="</s>", pad_piece="<pad>",
        max_sentence_length=4096, num_threads=1, minloglevel=2,
        input_sentence_size=len(lines), shuffle_input_sentence=False)
    return Tokenizer.load(out_prefix.with_suffix(".model"))


def measure(tok: Tokenizer, work, per_language=2000):
    """Tokens per word and per character on validation sentences, per language."""
    rows = {}
    for lang in LANGUAGES:
        sentences = read_sentences(work, lang, "valid")[:per_language]
        tokens = sum(len(tok.encode(s)) for s in sentences)
        words = sum(len(s.split()) for s in sentences)
        chars = sum(len(s) for s in sentences)
        rows[lang] = (tokens / max(words, 1), tokens / max(chars, 1))
    return rows


# Texts beyond the corpus that an encoder must get right: spaces, bytes, merges at edges.
EDGE_TEXTS = ["a", "Straße und Übermaß", "l'été dernier, déjà vu?", "Zażółć gęślą jaźń.",
              "two  spaces and a trailing space ", " leading space", "emoji \U0001F600 and \u01C5 and \u03A9",
              "x" * 120, "<|en|> is text here", "tab\tinside", "ünïcödé ÆØÅ æøå"]


def write_cases(tok: Tokenizer, work, path: Path, per_language=200, seed=1):
    """Cases for the engine's tokenizer: one line per text, `text<TAB>id id id` with the
    text's tabs, backslashes and line feeds escaped as \\t, \\\\ and \\n; the ids are
    SentencePiece's (and so the blob's) encoding, and detokenising them gives the text back."""
    rng = random.Random(seed)
    texts = list(EDGE_TEXTS)
    for lang in LANGUAGES:
        sentences = read_sentences(work, lang, "test")
        texts += rng.sample(sentences, min(per_language, len(sentences)))
    lines = []
    for text in texts:
        ids = tok.encode(text)
        escaped = text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
        lines.append(escaped + "\t" + " ".join(map(str, ids)))
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return len(lines)


def main(argv=None):
    p = argparse.ArgumentParser(description="Train the BPE tokenizer on the corpus, or measure vocabulary sizes.")
    p.add_argument("command", choices=["train", "measure"])
    p.add_argument("--work", default=None, help="work folder (default $LIRRA_WORK or /work/lirra-work)")
    p.add_argument("--vocab-size", type=int, default=2048, help="text tokens (specials and bytes included)")
    p.add_argument("--sizes", default="1024,2048,4096", help="sizes to compare (measure)")
    p.add_argument("--per-language", type=int, default=80000, help="training sentences per language")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--install", action="store_true", help="copy the model and blob to training/assets/tokenizer")
    args = p.parse_args(argv)
    work = work_dir(args.work)
    lines = training_text(work, args.per_language, args.seed)
    sizes = [args.vocab_size] if args.command == "train" else [int(s) for s in args.sizes.split(",")]
    for size in sizes:
        folder = work / "tokenizer" if args.command == "train" else work / "tokenizer" / f"size-{size}"
        tok = train(lines, folder / "lirra", size)
        blob = tok.vocabulary_blob()
        (folder / "vocabulary.bin").write_bytes(blob)
        rows = measure(tok, work)
        print(f"text tokens {tok.text_vocab_size}, vocabulary {tok.vocab_size}, blob {len(blob)} bytes")
        print("  tokens per word: " + ", ".join(f"{l} {r[0]:.2f}" for l, r in rows.items()))
        print("  tokens per char: " + ", ".join(f"{l} {r[1]:.3f}" for l, r in rows.items()))
        if args.install and args.command == "train":
            ASSETS.mkdir(parents=True, exist_ok=True)
            shutil.copy(folder / "lirra.model", ASSETS / "lirra.model")
            shutil.copy(folder / "vocabulary.bin", ASSETS / "vocabulary.bin")
            count = write_cases(tok, work, ASSETS / "encode-cases.tsv")
            print(f"installed in {ASSETS} with {count} encoding cases")


if __name__ == "__main__":
    main()
