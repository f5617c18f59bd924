"""Build the text corpus from what Debian packages install, per language:

- translated manual pages (manpages-de, -fr, ...; English from /usr/share/man/man*),
  rendered with groff;
- message catalogues (/usr/share/locale/*/LC_MESSAGES/*.mo through msgunfmt; English
  from their original strings);
- fortunes (fortunes, fortunes-de, -es, -it, -pl);
- the asterisk prompt texts (asterisk-core-sounds-*), also used with their recordings;
- single words from the word lists (wamerican, wngerman, wfrench, ...);
- everyday text: numbers, times, dates and short commands (everyday.py).

    python3 -m lirra_train.data.corpus [--work DIR] [--langs en,de] [--max-man-pages 3000]

writes `<work>/corpus/<lang>.<split>.txt` (one sentence per line) and
`<work>/corpus/report.txt` (sentences and words per language, split and source).
"""

import argparse
import gzip
import random
import re
import subprocess
from collections import defaultdict
from pathlib import Path

from .. import LANGUAGES, work_dir
from ..progress import Progress
from .everyday import everyday_sentences
from .textclean import clean_sentence, key, sentences, split_of

FORTUNES = Path("/usr/share/games/fortunes")
MAN = Path("/usr/share/man")
LOCALE = Path("/usr/share/locale")
DICT_FILES = {"en": "american-english", "de": "ngerman", "fr": "french", "es": "spanish",
              "it": "italian", "nl": "dutch", "pl": "polish"}
ASTERISK_TEXTS = {l: Path(f"/usr/share/doc/asterisk-core-sounds-{l}/core-sounds-{l}.txt.gz")
                  for l in ("en", "es", "fr", "it")}


def _read_text(path: Path) -> str:
    data = path.read_bytes()
    if path.suffix == ".gz":
        data = gzip.decompress(data)
    return data.decode("utf-8", errors="replace")


# ---- fortunes ---------------------------------------------------------------------------

def fortune_files(lang):
    if lang == "en":
        folder = FORTUNES
        files = [p for p in folder.iterdir() if p.is_file() and not p.is_symlink()]
    else:
        folder = FORTUNES / lang
        files = [p for p in folder.rglob("*") if p.is_file()] if folder.is_dir() else []
    return sorted(p for p in files if p.suffix not in (".dat", ".u8") and "off" not in p.parts)


def fortune_paragraphs(path):
    for cookie in re.split(r"\n%\n", _read_text(path)):
        lines = [l for l in cookie.splitlines() if not re.match(r"\s*(--|—|~~)", l)]
        # Verse and dialogue keep their line breaks as sentence ends only when a line
        # already ends with punctuation; otherwise lines join.
        yield " ".join(l.strip() for l in lines)


# ---- manual pages ---------------------------------------------------------------------

def man_pages(lang, limit, rng):
    if lang == "en":
        pages = [p for s in ("man1", "man5", "man7", "man8") for p in (MAN / s).glob("*") if p.is_file()]
    else:
        pages = [p for p in (MAN / lang).rglob("*") if p.is_file()]
    pages.sort()
    if limit and len(pages) > limit:
        pages = sorted(rng.sample(pages, limit))
    return pages


def man_paragraphs(path):
    try:
        source = path.read_bytes()
        if path.suffix == ".gz":
            source = gzip.decompress(source)
    except OSError:
        return
    if source.startswith(b".so "):  # an alias page
        return
    out = subprocess.run(["groff", "-k", "-Tutf8", "-mandoc", "-rLL=4000n", "-rHY=0", "-P-cbou"],
                         input=source, capture_output=True, timeout=60).stdout
    for line in out.decode("utf-8", errors="replace").splitlines():
        line = line.strip()
        if line and not line.isupper():
            yield line


# ---- message catalogues -----------------------------------------------------------------

_PO_STRING = re.compile(r'^(msgid|msgstr(?:\[\d+\])?|msgctxt|msgid_plural)?\s*"(.*)"$')


def po_pairs(text):
    """(msgid, msgstr) pairs of a PO text, escapes resolved."""
    entries, current, field = [], {}, None
    for line in text.splitlines():
        m = _PO_STRING.match(line.strip())
        if not m:
            if current:
                entries.append(current)
            current, field = {}, None
            continue
        if m.group(1):
            field = m.group(1)
            if field == "msgid" and "msgid" in current:
                entries.append(current)
                current = {}
            current[field] = ""
        if field:
            current[field] += m.group(2)
    if current:
        entries.append(current)

    def unescape(s):
        return s.replace('\\"', '"').replace("\\n", "\n").replace("\\t", " ").replace("\\\\", "\\")

    for e in entries:
        msgid = unescape(e.get("msgid", ""))
        msgstr = unescape(e.get("msgstr", e.get("msgstr[0]", "")))
        if msgid:
            yield msgid, msgstr


def catalogues(lang):
    if lang == "en":  # the original strings of every catalogue, each domain once
        seen, out = set(), []
        for p in sorted(LOCALE.glob("*/LC_MESSAGES/*.mo")):
            if p.name not in seen:
                seen.add(p.name)
                out.append(p)
        return out
    return sorted(p for d in LOCALE.iterdir() if d.name == lang or d.name.startswith(lang + "_")
                  for p in (d / "LC_MESSAGES").glob("*.mo"))


def catalogue_paragraphs(path, lang):
    out = subprocess.run(["msgunfmt", str(path)], capture_output=True, timeout=60)
    text = out.stdout.decode("utf-8", errors="replace")
    for msgid, msgstr in po_pairs(text):
        chosen = msgid if lang == "en" else msgstr
        # Menu accelerators: "_Open", "&Save".
        chosen = re.sub(r"(?<![\w_&])[_&](?=\w)", "", chosen)
        for para in chosen.split("\n"):
            yield para


# ---- asterisk prompt texts and word lists -------------------------------------------------

def asterisk_prompts(lang):
    """(prompt name, text) pairs of the asterisk core sounds of a language."""
    path = ASTERISK_TEXTS.get(lang)
    if not path or not path.exists():
        return []
    out = []
    for line in _read_text(path).splitlines():
        if line.startswith(";") or ":" not in line:
            continue
        name, text = line.split(":", 1)
        text = text.strip()
        if text and "[" not in text:
            out.append((name.strip(), text))
    return out


def dictionary_words(lang, count, rng):
    path = Path("/usr/share/dict") / DICT_FILES[lang]
    if not path.exists():
        return []
    words = [w.strip() for w in path.read_text(encoding="utf-8", errors="replace").splitlines()]
    words = [w for w in words if w.isalpha() and len(w) > 1]
    return rng.sample(words, min(count, len(words)))


# ---- the build ------------------------------------------------------------------------------

def collect(lang, max_man_pages, dict_words, rng):
    """Yields (source, candidate text) for one language."""
    for text in everyday_sentences(lang):
        yield "everyday", text
    for _, text in asterisk_prompts(lang):
        yield "asterisk", text.strip(". ").strip() + ("" if text.rstrip()[-1:] in "?!" else ".")
    for word in dictionary_words(lang, dict_words, rng):
        yield "dict", word
    jobs = [("fortune", p) for p in fortune_files(lang)]
    jobs += [("catalogue", p) for p in catalogues(lang)]
    jobs += [("man", p) for p in man_pages(lang, max_man_pages, rng)]
    with Progress(total=len(jobs), desc=f"corpus {lang}", unit="file") as bar:
        for source, path in jobs:
            if source == "fortune":
                paragraphs = fortune_paragraphs(path)
            elif source == "catalogue":
                paragraphs = catalogue_paragraphs(path, lang)
            else:
                paragraphs = man_paragraphs(path)
            try:
                for para in paragraphs:
                    for s in sentences(para):
                        yield source, s
            except (subprocess.SubprocessError, OSError, UnicodeError) as e:
                print(f"corpus: skipped {path}: {e}")
            bar.update(1)


def build_language(work, lang, max_man_pages, dict_words, seed):
    rng = random.Random(f"{seed}:{lang}")
    seen = set()
    kept = {s: [] for s in ("train", "valid", "test")}
    stats = defaultdict(lambda: [0, 0])  # (split, source) -> [sentences, words]
    for source, raw in collect(lang, max_man_pages, dict_words, rng):
        curated = source in ("everyday", "asterisk", "dict")
        # Single words come from the word lists; in documents they are mostly identifiers.
        text = clean_sentence(raw, lang, min_words=1 if curated else 2, check_language=not curated)
        if text is None:
            continue
        k = key(text)
        if not k or k in seen:
            continue
        seen.add(k)
        split = split_of(text)
        kept[split].append(text)
        stats[(split, source)][0] += 1
        stats[(split, source)][1] += len(text.split())
    folder = Path(work) / "corpus"
    folder.mkdir(parents=True, exist_ok=True)
    for split, texts in kept.items():
        rng.shuffle(texts)
        tmp = folder / f".{lang}.{split}.txt.partial"
        tmp.write_text("".join(t + "\n" for t in texts), encoding="utf-8")
        tmp.replace(folder / f"{lang}.{split}.txt")
    return stats


def report_lines(all_stats):
    lines = ["language split source sentences words"]
    for lang, stats in all_stats.items():
        total = [0, 0]
        for (split, source), (n, w) in sorted(stats.items()):
            lines.append(f"{lang} {split} {source} {n} {w}")
            total[0] += n
            total[1] += w
        lines.append(f"{lang} all all {total[0]} {total[1]}")
    return lines


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--work", default=None, help="work folder (default $LIRRA_WORK or /work/lirra-work)")
    p.add_argument("--langs", default=",".join(LANGUAGES))
    p.add_argument("--max-man-pages", type=int, default=3000, help="manual pages per language at most")
    p.add_argument("--dict-words", type=int, default=6000, help="single dictionary words per language")
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args(argv)
    work = work_dir(args.work)
    all_stats = {}
    for lang in args.langs.split(","):
        all_stats[lang] = build_language(work, lang, args.max_man_pages, args.dict_words, args.seed)
        print("\n".join(l for l in report_lines({lang: all_stats[lang]}) if " all all " in l), flush=True)
    lines = report_lines(all_stats)
    report = Path(work) / "corpus" / "report.txt"
    if report.exists() and set(all_stats) != set(LANGUAGES):  # keep other languages' lines
        old = [l for l in report.read_text().splitlines()[1:] if l.split(" ")[0] not in all_stats]
        lines = lines[:1] + old + lines[1:]
    report.write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
