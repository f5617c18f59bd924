"""Speak corpus sentences with neural voices and cache them as shards.

    /work/venv/bin/python -m lirra_train.data.neural --split train --hours en=4 --job nv1a --seed 3001

Each clip is spoken by one speaker of one voice (`voices.py`), only speakers of the
requested split: the valid and test clips come from voices never trained on. A clip is a
single word, a short phrase, a sentence, or several sentences of one speaker joined with
pauses (up to 30 s); training clips also take everyday phrases with numbers and names.
Per clip: speaking rate and piper's noise scales; in training also a pitch-and-formant
shift and a formant-only warp (a different vocal tract), a room, a band or codec, noise or
babble (`voice_augment.Channel`). Training shards go to `<work>/audio/train`; valid and
test shards to `<work>/audio/valid-voices` and `test-voices`, which are also written as
WAV folders with a manifest.tsv under `<work>/voices-eval/<split>/` for `evaluate --data`
and the yardstick. Run it with `nice`; it uses one core.

A language without a voice of its own (`--hours fr=1.5`) is spoken cross-lingually by the
English voices of the split (`voices.py`), a little slower than their own language; its
held-out clips go to folders of their own (`valid-voices-cross`, `voices-eval/valid-cross`)
so the English held-out figures keep their meaning.
"""

import argparse
import random
import re
import signal
import sys
import time
import wave
from pathlib import Path

import numpy as np

from .. import LANGUAGES, SAMPLE_RATE, work_dir
from ..progress import Progress
from .augment import to_int16
from .generate import SentenceStream, parse_hours, read_sentences
from .seeds import stable_seed
from .shards import ShardWriter, next_shard_name, split_folder
from .voice_augment import Channel, resample, room_impulse, warp_formants
from .voices import VOICES, VoiceUnavailable, cross_lingual, load_voice, phoneme_voice, speakers_of

MAX_CLIP_SECONDS = 30.0
SHARD_FOLDERS = {"train": "train", "valid": "valid-voices", "test": "test-voices"}
LENGTH_SCALES = (0.78, 1.3)  # piper's length scale per clip: the speaking rate
CROSS_LINGUAL_SLOWER = 1.15  # cross-lingual clips' length scales are this much longer
_EDGE = re.compile(r"^[^\w']+|[^\w']+$")

# Everyday phrases with names and numbers, training clips only (the held-out splits keep to
# their own corpus sentences, whose everyday part has numbers).
NAMES = ("Anna Maria Peter John Sarah Michael Emma David Laura James Sophie Daniel Julia Thomas Olivia Robert Lucy "
         "Mark Hannah Paul Chloe George Grace Adam Ella Jack Amelia Oliver Mia Harry Zoe Martin Eva Carlos Aisha "
         "Ravi Mei Yusuf Ingrid Pierre Giulia Tomasz Katarzyna Jan Lars Elena Ahmed Fatima Kenji Priya").split()
PLACES = ("London Paris Berlin Madrid Rome Amsterdam Warsaw Vienna Prague Lisbon Dublin Brussels Copenhagen "
          "Stockholm Oslo Helsinki Athens Budapest Bucharest Sofia Zagreb Edinburgh Manchester Lyon Munich "
          "Barcelona Milan Krakow Rotterdam Geneva Toronto Chicago Boston Sydney Tokyo Cairo Mumbai").split()
TEMPLATES = ("Call {name}.", "Send a message to {name}.", "Tell {name} I will be late.", "Is {name} coming {when}?",
             "{name} lives in {place}.", "What is the weather like in {place}?", "Book a flight to {place}.",
             "Meet {name} at {h} o'clock.", "Remind me to call {name} in {n} minutes.",
             "How far is {place} from {place2}?", "{name} and {name2} are in room {n}.",
             "The train to {place} leaves at {h} fifteen.", "Play the next song, {name}.",
             "My name is {name}.", "I moved to {place} {n} years ago.", "Ask {name} about the tickets.",
             "Set an alarm for {h} thirty.", "Add {n} eggs to the shopping list.", "{name}, can you hear me?")
WHEN = ("today", "tomorrow", "tonight", "on Monday", "on Friday", "next week", "this weekend")


def everyday_line(rng: random.Random) -> str:
    from .everyday import number_words
    return rng.choice(TEMPLATES).format(name=rng.choice(NAMES), name2=rng.choice(NAMES), place=rng.choice(PLACES),
                                        place2=rng.choice(PLACES), when=rng.choice(WHEN),
                                        h=number_words(rng.randint(1, 12), "en"),
                                        n=number_words(rng.choice([rng.randint(2, 12), rng.randint(2, 60)]), "en"))


def words_of(sentence):
    return [w for w in (_EDGE.sub("", t) for t in sentence.split()) if w]


class ClipText:
    """Texts of every length: about 10 % one word, 15 % a phrase of 2-6 words, 8 % (training
    only) an everyday line with names and numbers, the rest one sentence or, with
    multi_share, several sentences (filled up to 30 s by the caller)."""

    def __init__(self, sentences, rng, multi_share, everyday):
        self.stream = SentenceStream(sentences, rng)
        self.rng = rng
        self.multi_share = multi_share
        self.everyday = everyday

    def next(self):
        """(list of texts to speak one after another, whether to keep filling)."""
        r = self.rng.random()
        if r < 0.25:
            words = words_of(self.stream.next())
            if words:
                if r < 0.10:
                    return [self.rng.choice(words)], False
                n = self.rng.randint(2, 6)
                start = self.rng.randrange(max(1, len(words) - n + 1))
                return [" ".join(words[start:start + n])], False
        if self.everyday and r < 0.33:
            return [everyday_line(self.rng)], False
        if self.rng.random() < self.multi_share:
            return [self.stream.next() for _ in range(self.rng.choice([2, 2, 3, 3, 4, 5, 6, 8]))], True
        return [self.stream.next()], False


def held_out_folders(split, lang):
    """(shard folder under audio/, WAV folder under voices-eval/) of a held-out split's clips
    of one language; a cross-lingual language's are apart from the voices' own."""
    suffix = "-cross" if cross_lingual(lang) else ""
    return SHARD_FOLDERS[split] + suffix, split + suffix


def voice_of(tag):
    """The voice name of a speaker tag ("piper:en_US-bryce-medium@fr:0" -> "piper:en_US-bryce-medium")."""
    return tag.rsplit(":", 1)[0].split("@")[0]


class Speaker:
    """One loaded voice speaking as one of its speakers, with per-clip variation; with
    `lang` other than the voice's own, reading that language cross-lingually (the model
    given the language's phonemes, `PiperSpeaker.reading`), tagged voice@lang:id."""

    def __init__(self, info, speaker_id, model, lang=None):
        self.info, self.speaker_id, self.model = info, speaker_id, model
        self.slower = 1.0
        self.tag = f"{info.name}:{speaker_id}"
        if lang and lang != info.lang:
            self.slower = CROSS_LINGUAL_SLOWER
            self.tag = f"{info.name}@{lang}:{speaker_id}"

    def speak(self, texts, rng, shift, budget_samples):
        """float32 16 kHz audio of the texts with 0.1-0.9 s pauses, stopping before the
        budget; returns (audio, texts spoken)."""
        length = rng.uniform(*LENGTH_SCALES) * self.slower
        noise, noise_w = rng.uniform(0.35, 0.95), rng.uniform(0.4, 1.2)
        pitch = rng.uniform(0.88, 1.14) if shift and rng.random() < 0.5 else 1.0
        formant = rng.uniform(0.88, 1.14) if shift and rng.random() < 0.5 else 1.0
        pieces, spoken, used = [], [], 0
        for text in texts:
            raw = self.model.speak(text, self.speaker_id, length * pitch, noise, noise_w)
            audio = resample(raw, self.model.sample_rate * pitch)
            audio = trim(audio)
            if not len(audio):
                continue
            gap = int(rng.uniform(0.1, 0.9) * SAMPLE_RATE) if pieces else 0
            if used + gap + len(audio) > budget_samples:
                if pieces:
                    break
                continue
            pieces += [np.zeros(gap, np.float32), audio]
            spoken.append(text)
            used += gap + len(audio)
        if not pieces:
            return None, []
        audio = np.concatenate(pieces)
        if formant != 1.0:
            audio = warp_formants(audio, formant)
        return audio, spoken


def trim(audio, threshold=0.01, keep=0.05):
    """Cuts leading and trailing near-silence (below threshold of the peak), keeping 50 ms."""
    if not len(audio):
        return audio
    loud = np.flatnonzero(np.abs(audio) > threshold * max(float(np.max(np.abs(audio))), 1e-6))
    if not len(loud):
        return audio[:0]
    pad = int(keep * SAMPLE_RATE)
    return audio[max(0, loud[0] - pad):loud[-1] + pad]


def load_speakers(split, lang, names=None):
    """Speaker objects of a split's voices that speak `lang` (cross-lingually when it has no
    voice of its own); voices that cannot be had are reported and left out."""
    out, models = [], {}
    for info, sid in speakers_of(split, lang, names):
        if info.name not in models:
            try:
                models[info.name] = load_voice(info.name)
            except VoiceUnavailable as e:
                print(f"neural: left out {info.name}: {e}", file=sys.stderr)
                models[info.name] = None
        model = models[info.name]
        if model is not None:
            phonemes = phoneme_voice(info, lang)
            out.append(Speaker(info, sid, model.reading(phonemes) if phonemes else model, lang))
    return out


class EvalFolder:
    """A held-out split also written as WAV files with a manifest.tsv (file, lang,
    duration_s, transcript, source, licence), the layout `evaluate --data` reads."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.manifest = open(self.folder / "manifest.tsv", "a", encoding="utf-8")

    def add(self, name, audio, lang, text, source):
        with wave.open(str(self.folder / f"{name}.wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(SAMPLE_RATE)
            w.writeframes(audio.astype("<i2").tobytes())
        licence = VOICES[voice_of(source)].licence
        self.manifest.write(f"{name}.wav\t{lang}\t{len(audio) / SAMPLE_RATE:.2f}\t{text}\t{source}\t{licence}\n")
        self.manifest.flush()

    def close(self):
        self.manifest.close()


def generate(work, split, hours, job, seed, multi_share, shard_seconds, names=None, strength=1.0, rooms=40,
             speakers_for=load_speakers):
    """Makes `hours` ({lang: h}) of clips of one split; rooms is how many image-source rooms
    the generator draws its clips' rooms from (0: none); speakers_for(split, lang, names)
    gives the Speaker objects. Returns the seconds made per language."""
    rng = random.Random(f"{seed}:{job}:{split}")
    nrng = np.random.default_rng(stable_seed(seed, job, split))
    training = split == "train"
    evals = {}
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    made = {lang: 0.0 for lang in hours}
    writers = {}
    room_bank = [room_impulse(nrng, nrng.uniform(0.2, 1.0)) for _ in range(rooms)]  # about 0.1 s each
    channel = Channel(room_bank, strength)
    babble = []
    try:
        for lang, target in hours.items():
            speakers = speakers_for(split, lang, names)
            if not speakers:
                print(f"neural: no {split} speaker of {lang} can be had", file=sys.stderr)
                continue
            shards, wavs = ("train", None) if training else held_out_folders(split, lang)
            folder = split_folder(work, shards)
            folder.mkdir(parents=True, exist_ok=True)
            if wavs and wavs not in evals:
                evals[wavs] = EvalFolder(Path(work) / "voices-eval" / wavs)
            texts = ClipText(read_sentences(work, lang, split), random.Random(f"{seed}:{job}:{lang}"),
                             multi_share, everyday=training and lang == "en")
            with Progress(total=int(target * 3600), desc=f"neural {split} {lang}", unit="s") as bar:
                while made[lang] < target * 3600:
                    speaker = speakers[rng.randrange(len(speakers))]
                    want, _ = texts.next()
                    audio, spoken = speaker.speak(want, nrng, training, int((MAX_CLIP_SECONDS - 1.7) * SAMPLE_RATE))
                    if audio is None:
                        continue
                    clean = audio
                    audio, _ = channel(audio, nrng, babble if training else ())
                    if training:  # other speakers for the babble of later clips
                        babble = (babble + [clean])[-12:]
                    samples = to_int16(audio[:int(MAX_CLIP_SECONDS * SAMPLE_RATE)])
                    text = " ".join(spoken)
                    if lang not in writers:
                        writers[lang] = ShardWriter(folder, next_shard_name(folder, f"{job}-{lang}"))
                    if wavs:
                        evals[wavs].add(f"{writers[lang].name}-{writers[lang].count:05d}", samples, lang, text, speaker.tag)
                    writers[lang].add(samples, text, lang, speaker.tag)
                    seconds = len(samples) / SAMPLE_RATE
                    made[lang] += seconds
                    bar.update(int(seconds), clips=1)
                    if writers[lang].seconds >= shard_seconds:
                        writers.pop(lang).close()
    except KeyboardInterrupt:
        print("neural: stopped, closing shards")
    finally:
        for w in writers.values():
            w.close()
        for e in evals.values():
            e.close()
    return made


def language_hours(text):
    """{lang: hours} of "en=4,fr=1.5" (hours above 0 only); a language the toolkit does not
    know is refused, not dropped."""
    named = [part.partition("=")[0].strip() for part in text.split(",") if part.strip()]
    unknown = [lang for lang in named if lang not in LANGUAGES]
    if "=" not in text or unknown:
        raise ValueError(f"--hours is LANG=H,... with LANG one of {', '.join(LANGUAGES)}, not {text!r}")
    return {lang: h for lang, h in parse_hours(text, named).items() if h > 0}


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--work", default=None, help="work folder (default $LIRRA_WORK or /work/lirra-work)")
    p.add_argument("--split", default="train", choices=["train", "valid", "test"])
    p.add_argument("--hours", default="en=1", help='hours per language: "en=4"')
    p.add_argument("--voices", default="", help="only these voices (comma-separated names, default all of the split)")
    p.add_argument("--job", default=None, help="shard name prefix (default: time-based); one per running process")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--multi-share", type=float, default=0.4, help="share of sentence clips that join several")
    p.add_argument("--augment-strength", type=float, default=1.0, help="scales how often rooms, codecs and noise apply")
    p.add_argument("--shard-seconds", type=float, default=900, help="audio per shard file")
    args = p.parse_args(argv)
    try:
        hours = language_hours(args.hours)
    except ValueError as e:
        p.error(str(e))
    names = [n for n in args.voices.split(",") if n] or None
    job = args.job or time.strftime("nv%m%d%H%M%S")
    made = generate(work_dir(args.work), args.split, hours, job, args.seed, args.multi_share, args.shard_seconds,
                    names, args.augment_strength)
    print(" ".join(f"{l} {s / 3600:.2f} h" for l, s in made.items()))


if __name__ == "__main__":
    main()
