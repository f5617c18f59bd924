"""Cached speech clips on disk, and the reader the trainer uses.

A split folder (`<work>/audio/<split>/`) holds shards. One shard is two files:

- `<name>.pcm`   the clips' samples back to back: mono, 16 kHz, int16 little-endian;
- `<name>.jsonl` one JSON object per clip, in file order:
  {"o": first sample, "n": sample count, "lang": "en", "text": "...", "src": "espeak:en+m3"}
  and, where the synthesiser said when each word is spoken, "w": [[start s, end s], ...]
  with one pair per word of the text (split at spaces), in seconds from the clip's start.

A shard is written under temporary names and renamed into place, the index last, so a
reader never sees half a shard; generators may keep adding shards while training runs
(open the split again to see them). Clip text is the exact training target: NFC, single
spaces, no leading or trailing space.

    split = open_split(work_dir(), "train")
    for batch in split.batches(max_seconds=90, seed=1, epoch=0):
        audio, lengths = pad_audio(batch)       # float32 [B, T] in [-1, 1], int64 [B]
        texts = [ex.text for ex in batch]; langs = [ex.lang for ex in batch]

`python3 -m lirra_train.data.shards WORK` prints hours per split, language and source.
"""

import argparse
import json
import math
import os
import random
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .. import SAMPLE_RATE, work_dir

SPLITS = ("train", "valid", "test")


def clip_weight(repeat: dict, clip) -> float:
    """How many times a pass draws the clip on average under the repeats (see batch_indices);
    "timed" weighs the clips that carry word times once more."""
    timed = repeat.get("timed", 1.0) if clip.words else 1.0
    return repeat.get(clip.lang, 1.0) * repeat.get(clip.source.split(":", 1)[0], 1.0) * timed


@dataclass(frozen=True)
class Example:
    audio: np.ndarray  # int16, 16 kHz mono
    text: str
    lang: str
    source: str
    words: tuple = None  # ((start s, end s), ...) per word of the text, when known

    @property
    def seconds(self) -> float:
        return len(self.audio) / SAMPLE_RATE


@dataclass(frozen=True)
class ClipRef:
    shard: int
    offset: int
    samples: int
    text: str
    lang: str
    source: str
    words: tuple = None

    @property
    def seconds(self) -> float:
        return self.samples / SAMPLE_RATE


class ShardWriter:
    """Collects clips and writes them as one shard when closed."""

    def __init__(self, folder, name):
        self.folder = Path(folder)
        self.name = name
        self.folder.mkdir(parents=True, exist_ok=True)
        self._pcm_tmp = self.folder / f".{name}.pcm.partial"
        self._pcm = open(self._pcm_tmp, "wb")
        self._index = []
        self._offset = 0

    def add(self, audio, text, lang, source, words=None):
        """words: [start s, end s] for each word of the text, or None."""
        audio = np.asarray(audio)
        if audio.dtype != np.int16 or audio.ndim != 1:
            raise ValueError("clip audio must be a 1-D int16 array")
        entry = {"o": self._offset, "n": int(len(audio)), "lang": lang, "text": text, "src": source}
        if words is not None:
            if len(words) != len(text.split()):
                raise ValueError(f"{len(words)} word times for {len(text.split())} words")
            entry["w"] = [[round(float(a), 4), round(float(b), 4)] for a, b in words]
        self._pcm.write(audio.astype("<i2", copy=False).tobytes())
        self._index.append(entry)
        self._offset += len(audio)

    @property
    def count(self):
        return len(self._index)

    @property
    def seconds(self):
        return self._offset / SAMPLE_RATE

    def close(self):
        if self._pcm is None:
            return
        self._pcm.close()
        self._pcm = None
        if not self._index:
            self._pcm_tmp.unlink()
            return
        os.replace(self._pcm_tmp, self.folder / f"{self.name}.pcm")
        index_tmp = self.folder / f".{self.name}.jsonl.partial"
        with open(index_tmp, "w", encoding="utf-8") as out:
            for entry in self._index:
                out.write(json.dumps(entry, ensure_ascii=False) + "\n")
        os.replace(index_tmp, self.folder / f"{self.name}.jsonl")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Split:
    """All complete shards of one split folder, read lazily through memory maps."""

    def __init__(self, folder, languages=None, sources=None):
        self.folder = Path(folder)
        self.shard_names = []
        self.clips = []
        self._maps = []
        for index_path in sorted(self.folder.glob("*.jsonl")):
            self._add_shard(index_path, languages, sources)

    def _add_shard(self, index_path, languages, sources):
        pcm_path = index_path.with_suffix(".pcm")
        if not pcm_path.exists():
            return
        shard = len(self.shard_names)
        self.shard_names.append(pcm_path)
        self._maps.append(None)
        with open(index_path, encoding="utf-8") as f:
            for line in f:
                e = json.loads(line)
                if languages and e["lang"] not in languages:
                    continue
                if sources and not any(e["src"].startswith(s) for s in sources):
                    continue
                words = tuple(map(tuple, e["w"])) if "w" in e else None
                self.clips.append(ClipRef(shard, e["o"], e["n"], e["text"], e["lang"], e["src"], words))

    @classmethod
    def single(cls, index_path):
        """One shard on its own, given its index file."""
        split = cls.__new__(cls)
        split.folder = Path(index_path).parent
        split.shard_names, split.clips, split._maps = [], [], []
        split._add_shard(Path(index_path), None, None)
        return split

    def __len__(self):
        return len(self.clips)

    def _map(self, shard):
        if self._maps[shard] is None:
            self._maps[shard] = np.memmap(self.shard_names[shard], dtype="<i2", mode="r")
        return self._maps[shard]

    def audio(self, ref: ClipRef) -> np.ndarray:
        return np.array(self._map(ref.shard)[ref.offset:ref.offset + ref.samples], dtype=np.int16)

    def __getitem__(self, i) -> Example:
        ref = self.clips[i]
        return Example(self.audio(ref), ref.text, ref.lang, ref.source, ref.words)

    def __iter__(self):
        for i in range(len(self.clips)):
            yield self[i]

    @property
    def seconds(self) -> float:
        return sum(c.samples for c in self.clips) / SAMPLE_RATE

    def hours_by(self, key) -> dict:
        """Hours per key(clip), e.g. split.hours_by(lambda c: c.lang)."""
        out = {}
        for c in self.clips:
            k = key(c)
            out[k] = out.get(k, 0.0) + c.samples / SAMPLE_RATE / 3600
        return dict(sorted(out.items()))

    def batch_indices(self, max_seconds=90.0, seed=0, epoch=0, max_batch=256, repeat=None):
        """Lists of clip indices of similar length whose padded length stays within
        max_seconds (a clip longer than that forms a batch of its own). The order of
        batches is shuffled; the same (seed, epoch) gives the same batches.

        repeat: {language or source family: w} draws a clip of that language (or of a source
        whose name begins with that family, e.g. piper for piper:en_US-bryce) w times a pass on average;
        a clip's weight is the product of its language's and its family's
        (w = 2.5: twice, and a third time with even odds; w = 0.5: every other clip).
        Each copy goes into a separate layer of batches, so a batch never holds one
        clip twice."""
        rng = random.Random(seed * 1000003 + epoch)
        if not repeat:
            layers = [list(range(len(self.clips)))]
        else:
            weights = [clip_weight(repeat, c) for c in self.clips]
            layers = []
            for k in range(int(math.ceil(max(weights, default=1.0)))):
                layer = [i for i, w in enumerate(weights)
                         if w - k >= 1.0 or (w - k > 0.0 and rng.random() < w - k)]
                layers.append(layer)
        limit = max_seconds * SAMPLE_RATE
        batches = []
        for order in layers:
            rng.shuffle(order)
            order.sort(key=lambda i: self.clips[i].samples)  # stable: ties stay shuffled
            current = []
            for i in order:
                longest = self.clips[i].samples  # sorted ascending: the newcomer is the longest
                if current and (longest * (len(current) + 1) > limit or len(current) >= max_batch):
                    batches.append(current)
                    current = []
                current.append(i)
            if current:
                batches.append(current)
        rng.shuffle(batches)
        return batches

    def batches(self, max_seconds=90.0, seed=0, epoch=0, max_batch=256, repeat=None):
        for indices in self.batch_indices(max_seconds, seed, epoch, max_batch, repeat):
            yield [self[i] for i in indices]


def split_folder(work, split) -> Path:
    return Path(work) / "audio" / split


def open_split(work=None, split="train", languages=None, sources=None) -> Split:
    """The clips of one split ("train", "valid", "test") under the work folder, optionally
    only some languages or sources (source prefixes such as "espeak", "flite", "human")."""
    return Split(split_folder(work_dir(work), split), languages, sources)


def pad_audio(batch):
    """float32 [B, T] in [-1, 1] (zero padded) and the int64 lengths of a list of Examples."""
    lengths = np.array([len(ex.audio) for ex in batch], dtype=np.int64)
    out = np.zeros((len(batch), int(lengths.max(initial=0))), dtype=np.float32)
    for row, ex in enumerate(batch):
        out[row, :len(ex.audio)] = ex.audio.astype(np.float32) / 32768.0
    return out, lengths


def next_shard_name(folder, prefix) -> str:
    """The first unused `<prefix>-NNNNN` name in a folder."""
    folder = Path(folder)
    n = 0
    while (folder / f"{prefix}-{n:05d}.jsonl").exists() or (folder / f".{prefix}-{n:05d}.pcm.partial").exists():
        n += 1
    return f"{prefix}-{n:05d}"


def report(work=None) -> str:
    lines = []
    extra = sorted(p.name for p in split_folder(work_dir(work), "").glob("*-voices") if p.is_dir())
    for split in SPLITS + tuple(extra):
        s = open_split(work, split)
        lines.append(f"{split}: {len(s)} clips, {s.seconds / 3600:.2f} h")
        for name, key in (("language", lambda c: c.lang), ("source", lambda c: c.source.split(":")[0])):
            parts = ", ".join(f"{k} {v:.2f}" for k, v in s.hours_by(key).items())
            lines.append(f"  hours by {name}: {parts}")
    return "\n".join(lines)


def main(argv=None):
    p = argparse.ArgumentParser(description="Show the cached speech clips: hours per split, language and source.")
    p.add_argument("work", nargs="?", default=None, help="work folder (default $LIRRA_WORK or /work/lirra-work)")
    args = p.parse_args(argv)
    print(report(args.work))


if __name__ == "__main__":
    main()
