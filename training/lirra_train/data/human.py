"""Real human voices: the asterisk core prompts (asterisk-core-sounds-{en,es,fr,it}-g722,
16 kHz G.722, decoded with ffmpeg) with the texts their packages ship, and the asterisk
prompt packages of other speakers (es-co, fr-armelle, it-menardi: 8 kHz, no texts).

    python3 -m lirra_train.data.human [--copies 4] [--voices core|prompts|all]

Each core recording goes to the split its text hashes to (the same rule as the corpus),
once clean and `copies - 1` times augmented, in shards named `human-<lang>-NNNNN`.

The prompt packages record the same prompt names as the core voices, so a recording takes
the core text of its name. Numbers, letters and other prompts of up to three words read the
same in any translation; the wording of longer prompts is not always the same, so such a
recording is kept only when a trained archive (`--check`), told the language, transcribes
it within `--max-cer` of that text. They go to training only: the valid and test splits
stay as they were, comparable across models.
"""

import argparse
import re
import subprocess
from pathlib import Path

import numpy as np

from .. import SAMPLE_RATE, work_dir
from ..progress import Progress
from .augment import augment
from .corpus import asterisk_prompts
from .shards import ShardWriter, Split, next_shard_name, split_folder
from .speak import trim_silence
from .textclean import clean_sentence, split_of

SOUNDS = Path("/usr/share/asterisk/sounds")
VOICES = {"en": "en_US_f_Allison", "es": "es_MX_f_Allison", "fr": "fr_CA_f_June", "it": "it_IT_m_Carlo"}
# Unpacked by scripts/setup.sh --training-data (installing them would replace the core voices'
# links). Package -> (language, sound folder inside the package, file extension).
PROMPTS = Path("/usr/local/share/lirra/asterisk-prompts")
PROMPT_VOICES = {
    "asterisk-prompt-es-co": ("es", "usr/share/asterisk/sounds/es", ".gsm"),
    "asterisk-prompt-fr-armelle": ("fr", "usr/share/asterisk/sounds/fr", ".gsm"),
    "asterisk-prompt-it-menardi-wav": ("it", "usr/share/asterisk/sounds/it_IT_f_Menardi", ".wav"),
}
SHORT_WORDS = 3  # prompts of at most this many words skip the check
ARCHIVE = Path(__file__).resolve().parents[3] / "models" / "lirra.qent"


def decode(path: Path) -> np.ndarray:
    out = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", str(path),
                          "-f", "s16le", "-ac", "1", "-ar", str(SAMPLE_RATE), "-"],
                         capture_output=True, check=True, timeout=60).stdout
    return np.frombuffer(out, dtype="<i2").astype(np.int16)


# Prompt texts that describe a sound instead of transcribing speech.
_DESCRIPTIONS = re.compile(r"\b(beep|suono)\b", re.IGNORECASE)
SECONDS_PER_CHAR = (0.035, 0.2)  # outside this the text and the recording disagree


def usable(text: str, speech_seconds: float) -> bool:
    """Whether a prompt text transcribes its recording: no run-in prompt names ("...
    eliminato vm-then-pound: poi ..."), no sound descriptions, and a plausible speaking rate."""
    if ":" in text or _DESCRIPTIONS.search(text):
        return False
    chars = max(len(text), 1)
    # A short word may be spoken slowly: the upper bound allows a quarter second more.
    return speech_seconds / chars >= SECONDS_PER_CHAR[0] and (speech_seconds - 0.25) / chars <= SECONDS_PER_CHAR[1]


def refilter(work):
    """Write existing human shards again without the clips that `usable` rejects. The first
    of each run of copies is the clean one; its trimmed length decides for the run."""
    for split in ("train", "valid", "test"):
        folder = split_folder(work, split)
        for index in sorted(folder.glob("human-*.jsonl")):
            shard = Split.single(index)
            keep, decision, last_text = [], False, None
            for i, ref in enumerate(shard.clips):
                if ref.text != last_text:
                    speech = trim_silence(shard.audio(ref), threshold=300, keep=0)
                    decision = usable(ref.text, len(speech) / SAMPLE_RATE)
                    last_text = ref.text
                if decision:
                    keep.append(i)
            if len(keep) == len(shard.clips):
                continue
            name = index.stem + "-usable"
            with ShardWriter(folder, name) as w:
                for i in keep:
                    ex = shard[i]
                    w.add(ex.audio, ex.text, ex.lang, ex.source)
            print(f"{split}/{index.stem}: kept {len(keep)} of {len(shard.clips)} clips")
            # A running trainer may still read the old samples: only its index goes away
            # now; delete `*.replaced` and their .pcm files when no trainer runs.
            index.rename(index.with_name(index.name + ".replaced"))


def prompt_texts(lang) -> dict:
    """Prompt name -> clean text; a name listed with two different texts (the Spanish list
    has "digits/0" as both "cero" and "diez") is left out."""
    texts, ambiguous = {}, set()
    for name, text in asterisk_prompts(lang):
        text = clean_sentence(text, lang, check_language=False)
        if name in texts and texts[name] != text:
            ambiguous.add(name)
        if text:
            texts.setdefault(name, text)
    return {name: text for name, text in texts.items() if name not in ambiguous}


def recordings(lang, folder=None, extension=".g722"):
    """(path, clean text) of every prompt recorded in the folder (default: the core voice
    of the language) that has a usable text."""
    folder = folder or SOUNDS / VOICES[lang]
    return [(folder / f"{name}{extension}", text) for name, text in prompt_texts(lang).items()
            if (folder / f"{name}{extension}").exists()]


def greedy_scorer(archive: Path):
    from ..evaluate import ReferenceScorer
    from .tokenizer import Tokenizer
    return ReferenceScorer(archive.read_bytes(), Tokenizer.load(None), beam=1)


def agreeing(items, scorer, lang: str, max_cer: float, batch=16):
    """The (audio, text) items whose greedy transcript by the scorer, told the language,
    is within max_cer of the text (character error rate)."""
    from ..metrics import ErrorRates
    kept = []
    items = sorted(items, key=lambda item: len(item[0]))
    with Progress(total=len(items), desc=f"check {lang}", unit="rec") as bar:
        for i in range(0, len(items), batch):
            group = items[i:i + batch]
            for (audio, text), (hyp, _) in zip(group, scorer.batch([a for a, _ in group], lang)):
                rates = ErrorRates()
                rates.add(lang, text, hyp)
                if rates.cer() <= max_cer:
                    kept.append((audio, text))
            bar.update(len(group))
    return kept


def write_copies(writers, work, split, lang, audio, text, source, copies, rng):
    if split not in writers:
        folder = split_folder(work, split)
        folder.mkdir(parents=True, exist_ok=True)
        writers[split] = ShardWriter(folder, next_shard_name(folder, f"human-{lang}"))
    for c in range(copies if split == "train" else 1):
        writers[split].add(augment(audio, rng, strength=0.0 if c == 0 else 1.0), text, lang, source)


def load(path: Path, text: str):
    """The recording trimmed to its speech with 0.1 s around it, or None when it cannot
    be decoded or its length does not fit its text."""
    try:
        audio = trim_silence(decode(path), threshold=300, keep=1600)
    except (subprocess.SubprocessError, OSError) as e:
        print(f"human: skipped {path}: {e}")
        return None
    if not usable(text, len(trim_silence(audio, threshold=300, keep=0)) / SAMPLE_RATE):
        return None
    return audio


def core_voices(work, copies, rng):
    for lang in VOICES:
        items = recordings(lang)
        writers = {}
        with Progress(total=len(items), desc=f"human {lang}", unit="rec") as bar:
            for path, text in items:
                audio = load(path, text)
                if audio is not None:
                    write_copies(writers, work, split_of(text), lang, audio, text,
                                 f"human:asterisk:{VOICES[lang]}", copies, rng)
                bar.update(1, seconds=0 if audio is None else len(audio) / SAMPLE_RATE)
        for w in writers.values():
            w.close()


def prompt_voices(work, copies, rng, archive: Path, max_cer: float):
    scorer = greedy_scorer(archive)
    for package, (lang, sounds, extension) in PROMPT_VOICES.items():
        folder = PROMPTS / package / sounds
        if not folder.is_dir():
            raise SystemExit(f"{folder} is missing: run scripts/setup.sh --training-data")
        candidates = [(path, text) for path, text in recordings(lang, folder, extension)
                      if split_of(text) == "train"]
        with Progress(total=len(candidates), desc=f"read {package}", unit="rec") as bar:
            loaded = []
            for path, text in candidates:
                audio = load(path, text)
                if audio is not None:
                    loaded.append((audio, text))
                bar.update(1)
        # A number, letter or single word reads the same in every translation; longer
        # prompts must pass the check.
        short = [(a, t) for a, t in loaded if len(t.split()) <= SHORT_WORDS]
        longer = [(a, t) for a, t in loaded if len(t.split()) > SHORT_WORDS]
        kept = short + agreeing(longer, scorer, lang, max_cer)
        seconds = sum(len(a) for a, _ in kept) / SAMPLE_RATE
        print(f"{package}: {len(kept)} of {len(candidates)} training prompts kept ({seconds / 60:.1f} min): "
              f"{len(short)} short, {len(kept) - len(short)} of {len(longer)} longer ones passed the check")
        writers = {}
        for audio, text in kept:
            write_copies(writers, work, "train", lang, audio, text, f"human:{package}", copies, rng)
        for w in writers.values():
            w.close()


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--work", default=None, help="work folder (default $LIRRA_WORK or /work/lirra-work)")
    p.add_argument("--copies", type=int, default=4, help="copies of each training recording (1 clean, rest augmented)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--refilter", action="store_true", help="only drop unusable clips from existing human shards")
    p.add_argument("--voices", choices=("core", "prompts", "all"), default="all",
                   help="the core voices, the prompt packages' voices, or both")
    p.add_argument("--check", default=str(ARCHIVE), help="archive that checks the prompt packages' texts")
    p.add_argument("--max-cer", type=float, default=0.5,
                   help="largest character error rate of the check at which a prompt recording is kept")
    args = p.parse_args(argv)
    work = work_dir(args.work)
    if args.refilter:
        refilter(work)
        return
    rng = np.random.default_rng(args.seed)
    if args.voices in ("core", "all"):
        core_voices(work, args.copies, rng)
    if args.voices in ("prompts", "all"):
        prompt_voices(work, args.copies, rng, Path(args.check), args.max_cer)


if __name__ == "__main__":
    main()
