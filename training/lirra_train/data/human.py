"""Real human voices: the asterisk core prompts (asterisk-core-sounds-{en,es,fr,it}-g722,
16 kHz G.722, decoded with ffmpeg) with the texts their packages ship.

    python3 -m lirra_train.data.human [--copies 4]

Each recording goes to the split its text hashes to (the same rule as the corpus), once
clean and `copies - 1` times augmented, in shards named `human-<lang>-NNNNN`.
"""

import argparse
import subprocess
from pathlib import Path

import numpy as np

from .. import SAMPLE_RATE, work_dir
from ..progress import Progress
from .augment import augment
from .corpus import asterisk_prompts
from .shards import ShardWriter, next_shard_name, split_folder
from .speak import trim_silence
from .textclean import clean_sentence, split_of

SOUNDS = Path("/usr/share/asterisk/sounds")
VOICES = {"en": "en_US_f_Allison", "es": "es_MX_f_Allison", "fr": "fr_CA_f_June", "it": "it_IT_m_Carlo"}


def decode(path: Path) -> np.ndarray:
    out = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", str(path),
                          "-f", "s16le", "-ac", "1", "-ar", str(SAMPLE_RATE), "-"],
                         capture_output=True, check=True, timeout=60).stdout
    return np.frombuffer(out, dtype="<i2").astype(np.int16)


def recordings(lang):
    """(path, clean text) of every prompt of the language that has a usable text."""
    folder = SOUNDS / VOICES[lang]
    out = []
    for name, text in asterisk_prompts(lang):
        path = folder / f"{name}.g722"
        text = clean_sentence(text, lang, check_language=False)
        if text and path.exists():
            out.append((path, text))
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--work", default=None, help="work folder (default $LIRRA_WORK or /work/lirra-work)")
    p.add_argument("--copies", type=int, default=4, help="copies of each training recording (1 clean, rest augmented)")
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args(argv)
    work = work_dir(args.work)
    rng = np.random.default_rng(args.seed)
    for lang in VOICES:
        items = recordings(lang)
        writers = {}
        with Progress(total=len(items), desc=f"human {lang}", unit="rec") as bar:
            for path, text in items:
                try:
                    audio = trim_silence(decode(path), threshold=300, keep=1600)
                except (subprocess.SubprocessError, OSError) as e:
                    print(f"human: skipped {path}: {e}")
                    continue
                split = split_of(text)
                if split not in writers:
                    folder = split_folder(work, split)
                    folder.mkdir(parents=True, exist_ok=True)
                    writers[split] = ShardWriter(folder, next_shard_name(folder, f"human-{lang}"))
                copies = args.copies if split == "train" else 1
                source = f"human:asterisk:{VOICES[lang]}"
                for c in range(copies):
                    clip = augment(audio, rng, strength=0.0 if c == 0 else 1.0)
                    writers[split].add(clip, text, lang, source)
                bar.update(1, seconds=len(audio) / SAMPLE_RATE)
        for w in writers.values():
            w.close()


if __name__ == "__main__":
    main()
