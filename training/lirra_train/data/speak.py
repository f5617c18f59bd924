"""Speech synthesis with espeak-ng and flite, returned as 16 kHz int16 clips.

Each call starts the synthesiser and sox once; sox resamples to 16 kHz, applies the
speed change and lowers the level to 0.9 so that no utterance clips.
"""

import random
import subprocess
from dataclasses import dataclass

import numpy as np

# espeak-ng voices per language: regional voices and the variants (timbres) worth using.
ESPEAK_VOICES = {
    "en": ["en-us", "en-gb", "en-gb-scotland", "en-gb-x-rp", "en-us-nyc", "en-029", "en-gb-x-gbclan", "en-gb-x-gbcwmd"],
    "de": ["de"],
    "fr": ["fr-fr", "fr-be", "fr-ch"],
    "es": ["es", "es-419"],
    "it": ["it"],
    "nl": ["nl"],
    "pl": ["pl"],
}
ESPEAK_VARIANTS = [
    "", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "f1", "f2", "f3", "f4", "f5",
    "adam", "Alex", "Alicia", "Andrea", "Andy", "Annie", "antonio", "aunty", "belinda",
    "benjamin", "boris", "caleb", "david", "Denis", "Diogo", "ed", "edward", "edward2",
    "Gene", "Gene2", "gustave", "Henrique", "Hugo", "iven", "iven2", "iven3", "iven4",
    "Jacky", "john", "kaukovalta", "Lee", "linda", "marcelo", "Marco", "Mario", "max",
    "Michael", "michel", "miguel", "Mike", "Nguyen", "pablo", "paul", "pedro", "quincy",
    "rob", "robert", "steph", "steph2", "steph3", "Storm", "travis", "victor", "zac",
    "anika", "norbert", "sandro", "shelby", "grandma", "grandpa", "klatt", "klatt2",
    "klatt3", "klatt4", "klatt5", "klatt6", "croak",
]
# flite's general voices (awb_time only speaks times of day; kal is 8 kHz).
FLITE_VOICES = ["kal16", "awb", "rms", "slt"]


@dataclass(frozen=True)
class Voice:
    engine: str   # "espeak" or "flite"
    name: str     # espeak "en-us+m3", flite "slt"
    rate: int     # espeak words per minute (flite: 0)
    pitch: int    # espeak 0-99 (flite: mean F0 in Hz, 0 for the voice's own)
    speed: float  # extra tempo factor applied by sox

    @property
    def tag(self) -> str:
        return f"{self.engine}:{self.name}:r{self.rate}:p{self.pitch}:s{self.speed:.2f}"


def random_voice(lang: str, rng: random.Random, flite_share=0.3) -> Voice:
    """A random speaker for a language; for English, flite takes about flite_share."""
    speed = rng.choice([1.0, 1.0, rng.uniform(0.85, 1.15)])
    if lang == "en" and rng.random() < flite_share:
        name = rng.choices(FLITE_VOICES, weights=[4, 2, 2, 2])[0]
        pitch = rng.choice([0, 0, rng.randint(80, 220)])
        return Voice("flite", name, 0, pitch, speed)
    base = rng.choice(ESPEAK_VOICES[lang])
    variant = rng.choice(ESPEAK_VARIANTS)
    name = f"{base}+{variant}" if variant else base
    rate = int(rng.triangular(110, 230, 165))
    pitch = int(rng.triangular(15, 85, 50))
    return Voice("espeak", name, rate, pitch, speed)


def _to_16k(wav_bytes: bytes, speed: float) -> np.ndarray:
    cmd = ["sox", "-q", "-t", "wav", "-", "-t", "raw", "-e", "signed", "-b", "16", "-c", "1",
           "-r", "16000", "-", "vol", "0.9"]
    if abs(speed - 1.0) > 1e-3:
        cmd += ["tempo", "-s", f"{speed:.3f}"]
    cmd += ["rate", "16000"]
    out = subprocess.run(cmd, input=wav_bytes, capture_output=True, check=True).stdout
    return np.frombuffer(out, dtype="<i2").astype(np.int16)


def synthesize(text: str, voice: Voice) -> np.ndarray:
    """The text spoken by the voice: int16 samples at 16 kHz."""
    if voice.engine == "espeak":
        cmd = ["espeak-ng", "-v", voice.name, "-s", str(voice.rate), "-p", str(voice.pitch),
               "--stdout", "--", text]
    elif voice.engine == "flite":
        cmd = ["flite", "-voice", voice.name]
        if voice.pitch:
            cmd += ["--setf", f"int_f0_target_mean={voice.pitch}"]
        cmd += ["-t", text, "-o", "/dev/stdout"]
    else:
        raise ValueError(f"unknown speech engine {voice.engine}")
    wav = subprocess.run(cmd, capture_output=True, check=True).stdout
    return _to_16k(wav, voice.speed)


def trim_silence(audio: np.ndarray, threshold=200, keep=800) -> np.ndarray:
    """Cut the synthesiser's own leading and trailing silence, keeping `keep` samples."""
    loud = np.flatnonzero(np.abs(audio.astype(np.int32)) > threshold)
    if len(loud) == 0:
        return audio[:0]
    return audio[max(0, loud[0] - keep):loud[-1] + keep]
