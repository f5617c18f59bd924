"""Character and word error rates with a standard text normalisation."""
import bisect
import re
import unicodedata
from typing import NamedTuple

import numpy as np

_PUNCT = re.compile(r"[^\w\s']|_", re.UNICODE)
_SPACES = re.compile(r"\s+")


def normalise(text: str) -> str:
    """NFKC, lower case, punctuation removed (apostrophes kept), single spaces."""
    text = unicodedata.normalize("NFKC", text).lower()
    text = _PUNCT.sub(" ", text)
    return _SPACES.sub(" ", text).strip()


def edit_distance(ref, hyp) -> int:
    prev = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        cur = [i] + [0] * len(hyp)
        for j, h in enumerate(hyp, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r != h))
        prev = cur
    return prev[-1]


class ErrorRates:
    """Accumulates edit counts per language; rates are errors / reference length."""

    def __init__(self):
        self.counts = {}

    def add(self, lang: str, ref: str, hyp: str):
        """Counts one clip; returns its character errors and the normalised reference's and
        hypothesis's lengths."""
        ref_n, hyp_n = normalise(ref), normalise(hyp)
        c = self.counts.setdefault(lang, [0, 0, 0, 0, 0])
        errors = edit_distance(ref_n, hyp_n)
        c[0] += errors
        c[1] += len(ref_n)
        c[2] += edit_distance(ref_n.split(), hyp_n.split())
        c[3] += len(ref_n.split())
        c[4] += 1
        return errors, len(ref_n), len(hyp_n)

    def cer(self, lang=None) -> float:
        keys = [lang] if lang else list(self.counts)
        errors = sum(self.counts[k][0] for k in keys)
        return errors / max(1, sum(self.counts[k][1] for k in keys))

    def wer(self, lang=None) -> float:
        keys = [lang] if lang else list(self.counts)
        errors = sum(self.counts[k][2] for k in keys)
        return errors / max(1, sum(self.counts[k][3] for k in keys))

    def summary(self) -> dict:
        return {lang: {"cer": self.cer(lang), "wer": self.wer(lang), "clips": c[4]}
                for lang, c in sorted(self.counts.items())}


class ClipScore(NamedTuple):
    lang: str
    name: str
    seconds: float
    errors: int   # character edits against the normalised reference
    chars: int    # characters of the normalised reference
    source: str = ""  # who spoke it: a synthetic clip's voice tag, "" for a recording
    contrast_db: float = 0.0  # `energy_contrast` of its audio
    hyp_chars: int = 0  # characters of the normalised hypothesis


def worst_clips(clips, count: int) -> dict:
    """Per language, the `count` clips (ClipScore) with the most character errors and the
    share of the language's errors they carry."""
    by_lang = {}
    for clip in clips:
        by_lang.setdefault(clip.lang, []).append(clip)
    worst = {}
    for lang, group in sorted(by_lang.items()):
        total = sum(c.errors for c in group)
        top = sorted(group, key=lambda c: (-c.errors, c.name))[:count]
        worst[lang] = (top, sum(c.errors for c in top) / total if total else 0.0)
    return worst


LENGTH_EDGES = (10.0, 20.0)
CONTRAST_EDGES = (15.0, 25.0)
CONTRAST_FRAME = 400  # 25 ms at 16 kHz


def energy_contrast(samples: np.ndarray) -> float:
    """How far a clip's loud frames stand above its quiet ones: the 90th minus the 10th
    percentile of its 25 ms frame energies, in dB. Speech with pauses in clean audio spans
    40 dB or more; noise fills the pauses and narrows it, so it reads as a rough
    signal-to-noise ratio that needs no clean copy."""
    x = np.asarray(samples, dtype=np.float64)
    n = len(x) // CONTRAST_FRAME
    if n < 2:
        return 0.0
    energy = 10 * np.log10((x[:n * CONTRAST_FRAME].reshape(n, CONTRAST_FRAME) ** 2).mean(1) + 1e-10)
    return float(np.percentile(energy, 90) - np.percentile(energy, 10))


def by_group(clips, label_of) -> list:
    """Clips (ClipScore) grouped by `label_of(clip)`, in the order the labels first appear:
    per group its label, clip count, character error rate and share of the clips' errors."""
    groups = {}
    for c in clips:
        groups.setdefault(label_of(c), []).append(c)
    total = sum(c.errors for c in clips)
    rows = []
    for label, group in groups.items():
        errors, chars = sum(c.errors for c in group), sum(c.chars for c in group)
        rows.append((label, len(group), errors / chars if chars else 0.0, errors / total if total else 0.0))
    return rows


def by_band(clips, edges, value_of, label_of) -> list:
    """`by_group` of the clips by the band of `value_of(clip)` between `edges` (a value on
    an edge opens the band above it), lowest band first; `label_of(low, high)` names a band,
    high being infinity for the last."""
    bounds = [0.0, *edges, float("inf")]
    labels = [label_of(low, high) for low, high in zip(bounds, bounds[1:])]
    rows = by_group(clips, lambda c: labels[bisect.bisect_right(edges, value_of(c))])
    return sorted(rows, key=lambda row: labels.index(row[0]))


def by_length(clips, edges=LENGTH_EDGES) -> list:
    """`by_band` of the clips by duration at `edges` (seconds)."""
    return by_band(clips, edges, lambda c: c.seconds,
                   lambda low, high: f"{low:g}-{high:g} s" if high != float("inf") else f"{low:g} s or more")


def by_contrast(clips, edges=CONTRAST_EDGES) -> list:
    """`by_band` of the clips by `energy_contrast` at `edges` (dB)."""
    def label(low, high):
        if low == 0.0:
            return f"contrast under {high:g} dB"
        return f"contrast {low:g}-{high:g} dB" if high != float("inf") else f"contrast {low:g} dB or more"
    return by_band(clips, edges, lambda c: c.contrast_db, label)


CUT_SHORT_SHARE = 0.8


def by_ending(clips, share=CUT_SHORT_SHARE) -> list:
    """`by_group` of the clips by whether the hypothesis falls short of the reference: under
    `share` of its characters means the decoder ended early or dropped whole phrases, where
    a misheard word changes the length little. The short group first."""
    short = f"cut short (under {share * 100:g} % of the reference's length)"
    rows = by_group(clips, lambda c: short if c.hyp_chars < share * c.chars else "full length")
    return sorted(rows, key=lambda row: row[0] != short)


def voice_group(source: str, accents: bool = False) -> str:
    """The speaker family of a clip's voice tag: "espeak-ng" (all its voices and variants;
    with `accents`, "espeak-ng <regional voice>" without the variant), "flite <voice>" (few
    voices, each its own), "human", or "recording" (no tag)."""
    engine, _, rest = source.partition(":")
    if engine == "espeak":
        return f"espeak-ng {rest.split(':')[0].split('+')[0]}" if accents else "espeak-ng"
    if engine == "flite":
        return f"flite {rest.split(':')[0]}"
    return "human" if engine == "human" else "recording"


def by_voice(clips, accents: bool = False) -> dict:
    """Per language, `by_group` of its clips by `voice_group`, the shares of the
    language's own errors, the groups sorted by name."""
    out = {}
    for lang in sorted({c.lang for c in clips}):
        mine = sorted((c for c in clips if c.lang == lang), key=lambda c: voice_group(c.source, accents))
        out[lang] = by_group(mine, lambda c: voice_group(c.source, accents))
    return out


def cer_interval(clips, level=0.95, resamples=2000, seed=0):
    """(low, high) of the character error rate of `clips` (ClipScore) over bootstrap
    resamples of the clips: how far the rate could move on another draw of as many
    clips, when a few long clips carry most of the errors. None without characters."""
    errors = np.array([c.errors for c in clips], dtype=np.float64)
    chars = np.array([c.chars for c in clips], dtype=np.float64)
    if not len(clips) or chars.sum() == 0:
        return None
    picks = np.random.default_rng(seed).integers(0, len(clips), size=(resamples, len(clips)))
    rates = errors[picks].sum(1) / np.maximum(chars[picks].sum(1), 1.0)
    tail = (1.0 - level) / 2 * 100
    low, high = np.percentile(rates, [tail, 100 - tail])
    return float(low), float(high)
