"""Sentence splitting, cleaning and language checks for the corpus.

A clean sentence is what the model should write for it: NFC, single spaces, letters of
its language and plain punctuation only — no digits, markup, format placeholders, code,
quotes or brackets."""

import hashlib
import re
import unicodedata

# Letters each language may use beside a-z / A-Z.
EXTRA_LETTERS = {
    "en": "",
    "de": "äöüßÄÖÜ",
    "fr": "àâæçéèêëîïôœùûüÿÀÂÆÇÉÈÊËÎÏÔŒÙÛÜŸ",
    "es": "áéíñóúüÁÉÍÑÓÚÜ",
    "it": "àèéìíîòóùúÀÈÉÌÍÎÒÓÙÚ",
    "nl": "áéëïóöüèÁÉËÏÓÖÜÈ",
    "pl": "ąćęłńóśźżĄĆĘŁŃÓŚŹŻ",
}
PUNCTUATION = ".,?!'-:;¿¡"
# Frequent short words used to check that a sentence is in the language it claims.
STOPWORDS = {
    "en": "the a an and of to in is it that for on with as was are be this you not or by at from have but what can all your if will do no".split(),
    "de": "der die das und ist nicht ein eine zu den von mit sich des auf für im dem es ich sie wird werden oder auch wenn kann wie bei nur aus sind".split(),
    "fr": "le la les et est un une des du de pas que qui dans pour en sur au avec ce il vous ne se sont plus par ou être je cette".split(),
    "es": "el la los las y es un una de del que en no se por con para su al lo como más pero sus le ya o este sí está son".split(),
    "it": "il lo la gli le e è un una di del della che non per con si da in al sono come ma più questo anche ha cui nel".split(),
    "nl": "de het een en is van niet dat in op te met voor zijn er aan die om ook als maar bij wordt kan dit naar worden uit je".split(),
    "pl": "i w nie się na z do to że jest jak o co po ale tak za od czy jego przez może być dla ten są go już tylko".split(),
}
_STOP = {lang: set(words) for lang, words in STOPWORDS.items()}

_REPLACE = {
    "\u2019": "'", "\u2018": "'", "\u02bc": "'", "`": "'", "\u00b4": "'",
    "\u2013": "-", "\u2014": "-", "\u2010": "-", "\u2011": "-", "\u00ad": "",
    "\u00a0": " ", "\u202f": " ", "\u2009": " ", "\u2026": "...",
}
_QUOTES = re.compile("[\"\u201c\u201d\u201e\u00ab\u00bb\u2039\u203a\u201a]")
_SPACES = re.compile(r"\s+")
# A sentence ends at . ! ? (or an ellipsis) followed by space and a capital or an opening mark.
_SENTENCE_END = re.compile(r"(?<=[.!?])\s+(?=[¿¡\"\u201e\u00ab]?[A-ZÀ-ÖØ-ÞĄĆĘŁŃŚŹŻŒ])")
_CAMEL = re.compile(r"[a-zà-ÿ][A-ZÀ-Þ]")
_ABBREVIATION = re.compile(r"(^|\s)(\w{1,3}\.){1,3}\s+\w", re.UNICODE)


def normalise(text: str) -> str:
    """NFC, plain apostrophes and hyphens, no quotes, single spaces, stripped."""
    text = unicodedata.normalize("NFC", text)
    for old, new in _REPLACE.items():
        text = text.replace(old, new)
    text = _QUOTES.sub("", text)
    text = re.sub(r"\s*(\.\.\.)+\s*$", "", text)  # a trailing ellipsis
    text = re.sub(r"\s+-+\s+", ", ", text)  # a spaced dash is a pause
    text = re.sub(r"\s+([,.;:!?])", r"\1", text)  # French spacing before ?!:; dropped too
    text = re.sub(r",\s*,", ",", text)
    return _SPACES.sub(" ", text).strip()


def sentences(block: str):
    """Split a paragraph into sentence candidates."""
    block = _SPACES.sub(" ", block).strip()
    return [s for s in _SENTENCE_END.split(block) if s]


def key(text: str) -> str:
    """Identity of a sentence for deduplication and splitting: case and punctuation folded."""
    folded = "".join(ch for ch in text.casefold() if ch.isalnum() or ch == " ")
    return _SPACES.sub(" ", folded).strip()


def split_of(text: str, valid_share=0.01, test_share=0.01) -> str:
    """train / valid / test by a hash of the sentence key, so that a sentence and its
    near-duplicates (case, punctuation) always land in the same split."""
    h = int.from_bytes(hashlib.sha1(key(text).encode("utf-8")).digest()[:8], "big") / 2 ** 64
    if h < test_share:
        return "test"
    if h < test_share + valid_share:
        return "valid"
    return "train"


def language_score(words, lang):
    return sum(1 for w in words if w in _STOP[lang])


def clean_sentence(text: str, lang: str, min_words=1, max_words=40, max_chars=260, check_language=True):
    """The cleaned sentence, or None when it is not usable speech text for the language."""
    text = normalise(text)
    if not text or len(text) > max_chars:
        return None
    allowed = set(PUNCTUATION) | set(EXTRA_LETTERS[lang]) | {" "}
    for ch in text:
        if not (("a" <= ch <= "z") or ("A" <= ch <= "Z") or ch in allowed):
            return None
    if not (text[0].isalpha() or text[0] in "¿¡"):
        return None
    if "--" in text or "''" in text or ".." in text.replace("...", "") or "-." in text:
        return None
    words = text.split(" ")
    if not (min_words <= len(words) <= max_words):
        return None
    if text.endswith(":") or text.endswith(","):
        return None
    for w in words:
        core = w.strip(PUNCTUATION)
        if not core or len(core) > 24 or _CAMEL.search(core):
            return None
        if w.startswith("-") or core.startswith("'"):
            return None
        if w.endswith("-") and not (lang in ("de", "nl") and len(core) > 2):  # "Kurz- und Langform"
            return None
    if len(words) >= 3 and _ABBREVIATION.search(text[:-1]):
        return None
    caps = sum(1 for w in words if len(w.strip(PUNCTUATION)) > 1 and w.strip(PUNCTUATION).isupper())
    if caps > max(1, len(words) // 5):
        return None
    if check_language and len(words) >= 4:
        lowered = [w.strip(PUNCTUATION).lower() for w in words]
        mine = language_score(lowered, lang)
        if mine == 0 or any(language_score(lowered, other) > mine for other in _STOP if other != lang):
            return None
    return text
