"""How far the engine's word start times fall from the truth.

Clips are built from single words spoken one at a time by espeak-ng and joined
with pauses of known length, so every word's start is known to the sample. Each
clip goes through the engine's C entry points with word timing on; hypothesis
words are matched to reference words after the toolkit's normalisation (only
words that match are scored) and the error of each start is reported:

    python3 -m lirra_train.word_times --engine build/engine/libquenta.so \\
        --archive ../models/lirra.qent [--clips 40] [--seed 5]
"""
import argparse
import difflib
import os
import random
from pathlib import Path

import numpy as np

from .data.speak import Voice, synthesize, trim_silence
from .evaluate import EngineScorer
from .metrics import normalise

RATE = 16000

SENTENCES = [
    "the quick brown fox jumps over the lazy dog",
    "she sells sea shells by the sea shore",
    "please call stella and ask her to bring these things",
    "my father drove the old green truck to town",
    "we will meet at seven in the morning near the station",
    "the children played football in the park after school",
    "he opened the window and looked at the rain",
    "a cold wind was blowing across the empty field",
    "they bought fresh bread and cheese at the market",
    "the river flows slowly through the quiet valley",
    "our teacher told us a story about a brave knight",
    "the little cat slept all day on the warm chair",
    "i think we should leave before it gets dark",
    "the doctor said that everything looks fine",
    "bring me the red book from the top shelf",
    "the train arrived late because of the snow",
    "she wrote a long letter to her brother",
    "the garden was full of roses and tulips",
    "we need more paper for the printer",
    "the music was loud and the room was hot",
]
VOICES = ["en", "en-us", "en-gb-x-rp", "en-gb-scotland", "en-029"]


def word_clip(sentence: str, voice: Voice, rng: random.Random):
    """int16 audio of the sentence's words spoken one by one with pauses, and each
    word's start in seconds."""
    pieces = [np.zeros(int(RATE * rng.uniform(0.2, 0.6)), np.int16)]
    position = len(pieces[0])
    starts = []
    for word in sentence.split():
        audio = trim_silence(synthesize(word, voice), keep=0)
        starts.append(position / RATE)
        pieces.append(audio)
        gap = np.zeros(int(RATE * rng.uniform(0.08, 0.35)), np.int16)
        pieces += [gap]
        position += len(audio) + len(gap)
    pieces.append(np.zeros(RATE // 4, np.int16))
    return np.concatenate(pieces), starts


def start_errors(reference_words, reference_starts, envelope_words):
    """|hypothesis start - true start| in seconds for every matched word."""
    hyp_words = [normalise(w["word"]) for w in envelope_words]
    matcher = difflib.SequenceMatcher(a=reference_words, b=hyp_words, autojunk=False)
    errors = []
    for block in matcher.get_matching_blocks():
        for k in range(block.size):
            truth = reference_starts[block.a + k]
            errors.append(abs(float(envelope_words[block.b + k]["start"]) - truth))
    return errors


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--engine", default=os.environ.get("QUENTA_ENGINE_LIB"), help="path of libquenta.so")
    p.add_argument("--archive", type=Path, required=True)
    p.add_argument("--clips", type=int, default=40)
    p.add_argument("--seed", type=int, default=5)
    args = p.parse_args(argv)
    if not args.engine:
        raise SystemExit("no engine library: give --engine or set QUENTA_ENGINE_LIB")
    engine = EngineScorer(args.engine, args.archive.read_bytes())
    rng = random.Random(args.seed)
    errors, matched, total = [], 0, 0
    for i in range(args.clips):
        sentence = SENTENCES[i % len(SENTENCES)]
        voice = Voice("espeak", VOICES[i % len(VOICES)], rate=rng.randint(140, 180), pitch=rng.randint(30, 70),
                      speed=1.0)
        audio, starts = word_clip(sentence, voice, rng)
        envelope = engine.envelope(audio.astype(np.float32) / 32768.0, "en", words=True)
        clip_errors = start_errors(sentence.split(), starts, envelope.get("words", []))
        errors += clip_errors
        matched += len(clip_errors)
        total += len(starts)
    if not errors:
        raise SystemExit("no word matched")
    ms = np.array(errors) * 1000.0
    print(f"{args.clips} clips, {matched} of {total} words matched; start error median {np.median(ms):.0f} ms, "
          f"90th percentile {np.percentile(ms, 90):.0f} ms, within 80 ms {np.mean(ms <= 80) * 100:.0f} %")


if __name__ == "__main__":
    main()
