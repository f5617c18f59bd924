"""The same sentences spoken by a few voices, each under a few fixed recording
conditions, written as folders of WAV and transcript pairs for `evaluate --data`.
Scoring every folder separates what a voice costs from what the recording costs:

    python3 -m lirra_train.data.conditions --out conditions --voices flite:slt,espeak:en-us
    for d in conditions/*/; do python3 -m lirra_train.evaluate --reference --archive lirra.qent \\
        --data $d --language en --force-language --processes 14 | tail -1; done

The sentences are a fixed sample of the language's valid corpus. Each condition is
one setting of the training augmentation (the augmentation itself draws them at random).
"""

import argparse
import random
import sys
import wave
from pathlib import Path

import numpy as np

from .. import LANGUAGES, SAMPLE_RATE, work_dir
from ..progress import Progress
from .augment import add_noise, band_limit, pad_silence, reverberate, set_level, to_float, to_int16
from .generate import read_sentences
from .speak import FLITE_VOICES, IsolatedSynthesizer, SynthesisFailed, Voice, trim_silence

CONDITIONS = {
    "clean": lambda x, rng: x,
    "noise10": lambda x, rng: add_noise(x, 10.0, rng, 1.0),  # pink noise at 10 dB SNR
    "reverb": lambda x, rng: reverberate(x, rng, 0.6),       # a room of RT60 0.6 s
    "telephone": lambda x, rng: band_limit(x, 300, 3400),
}


def parse_voice(text: str) -> Voice:
    """"flite:slt" or "espeak:en-us" (espeak at its middle rate and pitch)."""
    engine, _, name = text.partition(":")
    if engine == "flite" and name in FLITE_VOICES:
        return Voice("flite", name, 0, 0, 1.0)
    if engine == "espeak" and name:
        return Voice("espeak", name, 165, 50, 1.0)
    raise ValueError(f"a voice is flite:NAME (NAME one of {', '.join(FLITE_VOICES)}) or espeak:NAME, not {text!r}")


def write_wav(path: Path, samples: np.ndarray):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SAMPLE_RATE)
        w.writeframes(samples.astype("<i2").tobytes())


def write_conditions(out: Path, sentences, voices, conditions, seed=7, synthesize=None):
    """One folder per voice and condition, `NNN.wav` + `NNN.txt` in each; returns the
    folders. A sentence a synthesiser fails on is left out of all of that voice's folders."""
    own = synthesize is None
    synthesize = IsolatedSynthesizer() if own else synthesize
    try:
        return _write(out, sentences, voices, conditions, seed, synthesize)
    finally:
        if own:
            synthesize.close()


def _write(out, sentences, voices, conditions, seed, synthesize):
    folders = []
    with Progress(total=len(voices) * len(sentences), desc="conditions", unit="sentence") as bar:
        for voice in voices:
            targets = {}
            for name in conditions:
                folder = out / f"{voice.engine}-{voice.name}-{name}"
                folder.mkdir(parents=True, exist_ok=True)
                targets[name] = folder
            for i, text in enumerate(sentences):
                try:
                    spoken = to_float(trim_silence(synthesize(text, voice)))
                except SynthesisFailed as e:
                    print(f"conditions: skipped a sentence: {e}", file=sys.stderr)
                    spoken = np.zeros(0, np.float32)
                bar.update(1)
                if len(spoken) == 0:
                    continue
                for name, folder in targets.items():
                    # the same noise and room for a sentence whoever speaks it
                    rng = np.random.default_rng([seed, i])
                    x = set_level(pad_silence(CONDITIONS[name](spoken, rng), rng, 0.3, 0.3), -6.0)
                    write_wav(folder / f"{i:03d}.wav", to_int16(x))
                    (folder / f"{i:03d}.txt").write_text(text + "\n", encoding="utf-8")
            folders += targets.values()
    return folders


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--work", default=None, help="work folder with the corpus (default $LIRRA_WORK or /work/lirra-work)")
    p.add_argument("--out", required=True, help="folder to write the voice-condition folders into")
    p.add_argument("--language", default="en", choices=LANGUAGES)
    p.add_argument("--voices", required=True, help="comma-separated, e.g. flite:slt,espeak:en-us")
    p.add_argument("--conditions", default=",".join(CONDITIONS), help="comma-separated, of " + ", ".join(CONDITIONS))
    p.add_argument("--sentences", type=int, default=40, help="sentences sampled from the valid corpus")
    p.add_argument("--seed", type=int, default=7)
    args = p.parse_args(argv)
    try:
        voices = [parse_voice(v) for v in args.voices.split(",") if v]
    except ValueError as e:
        p.error(str(e))
    if args.language != "en" and any(v.engine == "flite" for v in voices):
        p.error("flite speaks English only")
    conditions = [c for c in args.conditions.split(",") if c]
    unknown = [c for c in conditions if c not in CONDITIONS]
    if unknown:
        p.error(f"unknown condition {unknown[0]}: choose from {', '.join(CONDITIONS)}")
    sentences = read_sentences(work_dir(args.work), args.language, "valid")
    sentences = random.Random(args.seed).sample(sentences, min(args.sentences, len(sentences)))
    for folder in write_conditions(Path(args.out), sentences, voices, conditions, args.seed):
        print(folder)


if __name__ == "__main__":
    main()
