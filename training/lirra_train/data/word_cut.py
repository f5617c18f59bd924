"""Clips cut inside a word, for training: a recording handed over at a fixed length
usually ends in the middle of a word, and a model that never heard that answers the
torn word by starting the last sentence again and again. A clip with word times is cut
at a random point in the first part of one of its words (never the first); the
transcript keeps the words before the cut and drops the torn one, so the model learns
to end where the last whole word ends."""
import numpy as np

from .. import SAMPLE_RATE
from .shards import Example

LATEST = 0.7  # the cut falls within this share of the torn word's length from its start


def cut_inside_word(ex: Example, rng: np.random.Generator) -> Example:
    """The clip cut inside one of its words after the first; the clip itself when it has
    no times, fewer than two words, times that do not match its words, or a word that
    overlaps the cut."""
    words = ex.words
    texts = ex.text.split()
    if not words or len(words) < 2 or len(words) != len(texts):
        return ex
    k = int(rng.integers(1, len(words)))
    start, end = words[k]
    if end <= start or words[k - 1][1] > start:
        return ex
    samples = int(round((start + (end - start) * rng.uniform(0.0, LATEST)) * SAMPLE_RATE))
    if samples <= 0 or samples >= len(ex.audio):
        return ex
    return Example(ex.audio[:samples], " ".join(texts[:k]), ex.lang, ex.source, tuple(words[:k]))
