"""Speak corpus sentences with random voices, augment them and cache them as shards.

    python3 -m lirra_train.data.generate --split train --hours 8 --langs en,de --job a

reads `<work>/corpus/<lang>.<split>.txt` and appends shards named
`<job>-<lang>-NNNNN` to `<work>/audio/<split>/`. A clip is one sentence or several
sentences of one speaker joined with short pauses (1-30 s), so that long inputs and
the end of speech are learned. Run it with `nice` beside other work.

With `--word-times` only espeak-ng speaks, and every clip carries each word's start and
end (the shard field "w"): the word events of the synthesiser, moved by the silence cut
from each sentence, the pauses between sentences and the augmentation's leading silence.
A sentence whose words the synthesiser does not all report is left out.
"""

import argparse
import random
import signal
import sys
import time
from pathlib import Path

import numpy as np

from .. import LANGUAGES, SAMPLE_RATE, work_dir
from ..progress import Progress
from .augment import augment_timed
from .seeds import stable_seed
from .shards import ShardWriter, next_shard_name, split_folder
from .speak import IsolatedSynthesizer, SynthesisFailed, VoiceMix, random_voice, shift_words, trim_bounds

MAX_CLIP_SECONDS = 30.0
# A few sentences per language for smoke tests (`--tiny`): the trainer can start on them.
TINY = {
    "en": ["Open the window, please.", "The meeting starts at nine tomorrow morning.", "Yes.",
           "Call me back when you have a minute.", "Turn left at the next corner.", "Thank you very much."],
    "de": ["Bitte öffne das Fenster.", "Das Treffen beginnt morgen um neun Uhr.", "Ja.",
           "Ruf mich zurück, wenn du kurz Zeit hast.", "Biegen Sie an der nächsten Ecke links ab.", "Vielen Dank."],
    "fr": ["Ouvre la fenêtre, s'il te plaît.", "La réunion commence demain à neuf heures.", "Oui.",
           "Rappelle-moi quand tu as une minute.", "Tournez à gauche au prochain coin.", "Merci beaucoup."],
    "es": ["Abre la ventana, por favor.", "La reunión empieza mañana a las nueve.", "Sí.",
           "Llámame cuando tengas un minuto.", "Gire a la izquierda en la próxima esquina.", "Muchas gracias."],
    "it": ["Apri la finestra, per favore.", "La riunione inizia domani alle nove.", "Sì.",
           "Richiamami quando hai un minuto.", "Gira a sinistra al prossimo angolo.", "Grazie mille."],
    "nl": ["Doe het raam open, alsjeblieft.", "De vergadering begint morgen om negen uur.", "Ja.",
           "Bel me terug als je even tijd hebt.", "Sla bij de volgende hoek linksaf.", "Hartelijk dank."],
    "pl": ["Otwórz okno, proszę.", "Spotkanie zaczyna się jutro o dziewiątej.", "Tak.",
           "Oddzwoń, kiedy będziesz miał chwilę.", "Skręć w lewo na następnym rogu.", "Dziękuję bardzo."],
}


def corpus_path(work, lang, split) -> Path:
    return Path(work) / "corpus" / f"{lang}.{split}.txt"


def read_sentences(work, lang, split):
    with open(corpus_path(work, lang, split), encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f if line.strip()]


class SentenceStream:
    """Endless shuffled passes over a sentence list."""

    def __init__(self, sentences, rng):
        self.sentences = list(sentences)
        self.rng = rng
        self.order = []

    def next(self):
        if not self.order:
            self.order = list(range(len(self.sentences)))
            self.rng.shuffle(self.order)
        return self.sentences[self.order.pop()]


def make_clip(stream, lang, rng, nrng, multi_share, voices, synthesize, strength=1.0):
    """One clip: (int16 audio, text, source tag, word times or None). A synthesiser made
    with timed=True returns (audio, word times) for each sentence; the clip then has
    times for every word."""
    voice = random_voice(lang, rng, voices)
    timed = getattr(synthesize, "timed", False)
    want = 1
    if rng.random() < multi_share:
        want = rng.choice([2, 2, 3, 3, 4, 5, 6, 8, 12])
    budget = (MAX_CLIP_SECONDS - 1.7) * SAMPLE_RATE  # room for leading/trailing silence
    pieces, texts, words, used = [], [], [], 0
    for _ in range(want * 2):
        if len(texts) >= want:
            break
        text = stream.next()
        try:
            spoken = synthesize(text, voice)
        except SynthesisFailed as e:
            print(f"generate: skipped a sentence: {e}", file=sys.stderr)
            continue
        spoken, times = spoken if timed else (spoken, None)
        if timed and times is None:
            continue
        start, stop = trim_bounds(spoken)
        audio = spoken[start:stop]
        if len(audio) == 0:
            continue
        gap = np.zeros(int(rng.uniform(0.1, 0.9) * SAMPLE_RATE), np.int16) if pieces else np.zeros(0, np.int16)
        if used + len(gap) + len(audio) > budget:
            if pieces:
                break
            continue  # a single sentence too long for one clip
        pieces += [gap, audio]
        texts.append(text)
        if timed:
            words += shift_words(times, (used + len(gap) - start) / SAMPLE_RATE, (used + len(gap) + len(audio)) / SAMPLE_RATE)
        used += len(gap) + len(audio)
    if not pieces:
        return None
    audio, lead = augment_timed(np.concatenate(pieces), nrng, strength)
    return audio, " ".join(texts), voice.tag, shift_words(words, lead) if timed else None


def generate(work, split, langs, hours, job, seed, multi_share, voices, shard_seconds, tiny=False, strength=1.0,
             word_times=False):
    rng = random.Random(f"{seed}:{job}:{split}")
    nrng = np.random.default_rng(stable_seed(seed, job, split))
    folder = split_folder(work, split)
    folder.mkdir(parents=True, exist_ok=True)
    streams = {}
    for lang in langs:
        sentences = TINY[lang] if tiny else read_sentences(work, lang, split)
        streams[lang] = SentenceStream(sentences, random.Random(f"{seed}:{job}:{lang}"))
    # A polite stop (SIGTERM, Ctrl-C) still closes the open shards.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    target = {lang: hours[lang] * 3600 for lang in langs}
    made = {lang: 0.0 for lang in langs}
    writers = {}
    synthesize = IsolatedSynthesizer(timed=word_times)
    try:
        _fill(streams, target, made, writers, folder, job, rng, nrng, multi_share, voices, shard_seconds,
              split, synthesize, strength)
    except KeyboardInterrupt:
        print("generate: stopped, closing shards")
    finally:
        for w in writers.values():
            w.close()
        synthesize.close()
    return made


def _fill(streams, target, made, writers, folder, job, rng, nrng, multi_share, voices, shard_seconds, split,
          synthesize, strength):
    langs = list(target)
    with Progress(total=int(sum(target.values())), desc=f"generate {split}", unit="s") as bar:
        while True:
            pending = [l for l in langs if made[l] < target[l]]
            if not pending:
                break
            # The language furthest behind its target goes next.
            lang = min(pending, key=lambda l: made[l] / target[l])
            clip = make_clip(streams[lang], lang, rng, nrng, multi_share, voices, synthesize, strength)
            if clip is None:
                continue
            audio, text, tag, words = clip
            if lang not in writers:
                writers[lang] = ShardWriter(folder, next_shard_name(folder, f"{job}-{lang}"))
            writers[lang].add(audio, text, lang, tag, words)
            seconds = len(audio) / SAMPLE_RATE
            made[lang] += seconds
            bar.update(int(seconds), clips=1)
            if writers[lang].seconds >= shard_seconds:
                writers.pop(lang).close()


def parse_hours(text, langs):
    """"8" gives every language 8 h; "en=12,de=6" names them one by one."""
    if "=" not in text:
        return {l: float(text) for l in langs}
    out = dict((k, float(v)) for k, v in (p.split("=") for p in text.split(",")))
    return {l: out.get(l, 0.0) for l in langs}


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--work", default=None, help="work folder (default $LIRRA_WORK or /work/lirra-work)")
    p.add_argument("--split", default="train", choices=["train", "valid", "test"])
    p.add_argument("--langs", default=",".join(LANGUAGES), help="comma-separated language codes")
    p.add_argument("--hours", default="1", help='hours per language: "8" or "en=12,de=6,..."')
    p.add_argument("--job", default=None, help="shard name prefix (default: time-based); one per running process")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--multi-share", type=float, default=0.35, help="share of clips made of several sentences")
    p.add_argument("--flite-share", type=float, default=VoiceMix.share, help="share of English clips spoken by flite")
    p.add_argument("--flite-voices", default=",".join(f"{n}={w:g}" for n, w in VoiceMix.weights),
                   help="flite voices and how often each speaks, NAME=WEIGHT pairs")
    p.add_argument("--espeak-voices", default="",
                   help="espeak-ng regional voices and how often each speaks, NAME=WEIGHT pairs such as "
                        "en-GB-scotland=2,fr-CH=1: a language with voices named speaks only with those "
                        "(default: every language with all its voices alike)")
    p.add_argument("--augment-strength", type=float, default=1.0,
                   help="scales how often a clip is noised, reverberated and band-limited (1: the usual mix; "
                        "1.6: noise on nearly every clip that is not left clean; 0: silence and level only)")
    p.add_argument("--shard-seconds", type=float, default=900, help="audio per shard file")
    p.add_argument("--tiny", action="store_true", help="use a few built-in sentences instead of the corpus")
    p.add_argument("--word-times", action="store_true",
                   help="espeak-ng speaks every clip, and each clip stores its words' start and end times")
    args = p.parse_args(argv)
    if args.augment_strength < 0:
        p.error("--augment-strength must not be negative")
    langs = [l for l in args.langs.split(",") if l]
    for l in langs:
        if l not in LANGUAGES:
            p.error(f"unknown language {l}")
    try:
        voices = VoiceMix.parse(0.0 if args.word_times else args.flite_share, args.flite_voices, args.espeak_voices)
    except ValueError as e:
        p.error(str(e))
    hours = {l: h for l, h in parse_hours(args.hours, langs).items() if h > 0}
    job = args.job or time.strftime("g%m%d%H%M%S")
    made = generate(work_dir(args.work), args.split, list(hours), hours, job, args.seed,
                    args.multi_share, voices, args.shard_seconds, args.tiny, args.augment_strength, args.word_times)
    print(" ".join(f"{l} {s / 3600:.2f} h" for l, s in made.items()))


if __name__ == "__main__":
    main()
