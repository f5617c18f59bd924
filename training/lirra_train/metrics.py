"""Character and word error rates with a standard text normalisation."""
import re
import unicodedata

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
        ref_n, hyp_n = normalise(ref), normalise(hyp)
        c = self.counts.setdefault(lang, [0, 0, 0, 0, 0])
        c[0] += edit_distance(ref_n, hyp_n)
        c[1] += len(ref_n)
        c[2] += edit_distance(ref_n.split(), hyp_n.split())
        c[3] += len(ref_n.split())
        c[4] += 1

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
