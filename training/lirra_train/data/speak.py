"""Speech synthesis with espeak-ng (in process, through libespeak-ng) and flite, returned
as 16 kHz int16 clips. espeak-ng speaks at 22050 Hz: clips are resampled by FFT, which
also applies the voice's speed factor (tempo and pitch together), and levelled at 0.9 of
full scale so that none clips.

espeak-ng also reports where each word begins (`synthesize_timed`): its word events give
the audio position of every word of the text, and the times are carried through the
resampling (and so through the speed factor) onto the returned clip.
"""

import ctypes
import multiprocessing
import random
import signal
from dataclasses import dataclass

import numpy as np

from .. import SAMPLE_RATE

# espeak-ng voices per language: regional voices and the variants (timbres) worth using.
ESPEAK_VOICES = {
    "en": ["en-US", "en", "en-GB-scotland", "en-GB-x-rp", "en-US-nyc", "en-029", "en-GB-x-gbclan", "en-GB-x-gbcwmd"],
    "de": ["de"],
    "fr": ["fr", "fr-BE", "fr-CH"],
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


def _weighted_names(text: str, known, what: str) -> tuple:
    """ "a=2,b=1" as ((name, weight), ...), names of `known`, weights above 0."""
    weights = []
    for item in (part for part in text.split(",") if part):
        name, _, weight = item.partition("=")
        try:
            value = float(weight)
        except ValueError:
            value = -1.0
        if name not in known or value <= 0:
            raise ValueError(f"{what} weight is NAME=WEIGHT with NAME one of {', '.join(known)} "
                             f"and WEIGHT above 0, not {item!r}")
        weights.append((name, value))
    return tuple(weights)


@dataclass(frozen=True)
class VoiceMix:
    """Who speaks: how much of English flite speaks and how often each of its voices, and how
    often each of a language's espeak-ng regional voices (all alike unless `regional` names some
    of that language's: then only those speak it).
    awb, rms and slt take about 0.02 s of processor a second of speech, kal16 a tenth of that."""
    share: float = 0.3
    weights: tuple = (("kal16", 4), ("awb", 1), ("rms", 1), ("slt", 2))
    regional: tuple = ()

    @staticmethod
    def parse(share: float, flite_text: str, regional_text: str = "") -> "VoiceMix":
        """--flite-voices "kal16=4,slt=2" and --espeak-voices "en-GB-scotland=2,fr-CH=1":
        voice=weight pairs, voices of FLITE_VOICES and ESPEAK_VOICES."""
        weights = _weighted_names(flite_text, FLITE_VOICES, "a flite voice")
        if not weights:
            raise ValueError("no flite voices given")
        if not 0 <= share <= 1:
            raise ValueError(f"the flite share is between 0 and 1, not {share}")
        regional = _weighted_names(regional_text, [v for vs in ESPEAK_VOICES.values() for v in vs],
                                   "an espeak-ng voice")
        return VoiceMix(share, weights, regional)


@dataclass(frozen=True)
class Voice:
    engine: str   # "espeak" or "flite"
    name: str     # espeak "en-us+m3", flite "slt"
    rate: int     # espeak words per minute (flite: 0)
    pitch: int    # espeak 0-99 (flite: 0)
    speed: float  # extra speed factor (tempo and pitch) applied when resampling
    pitch_range: int = 50  # espeak 0-100 (intonation)

    @property
    def tag(self) -> str:
        return f"{self.engine}:{self.name}:r{self.rate}:p{self.pitch}:s{self.speed:.2f}"


def random_voice(lang: str, rng: random.Random, mix: VoiceMix = VoiceMix()) -> Voice:
    """A random speaker for a language; for English, flite takes about mix.share."""
    speed = rng.choice([1.0, 1.0, rng.uniform(0.88, 1.12)])
    if lang == "en" and rng.random() < mix.share:
        name = rng.choices([n for n, _ in mix.weights], weights=[w for _, w in mix.weights])[0]
        return Voice("flite", name, 0, 0, rng.uniform(0.88, 1.12))  # speed (and pitch) is its only variation
    named = [(n, w) for n, w in mix.regional if n in ESPEAK_VOICES[lang]]
    if named:
        base = rng.choices([n for n, _ in named], weights=[w for _, w in named])[0]
    else:  # the unweighted draw, so that earlier seeds make the same clips
        base = rng.choice(ESPEAK_VOICES[lang])
    variant = rng.choice(ESPEAK_VARIANTS)
    name = f"{base}+{variant}" if variant else base
    rate = int(rng.triangular(110, 230, 165))
    pitch = int(rng.triangular(15, 85, 50))
    return Voice("espeak", name, rate, pitch, speed, int(rng.triangular(10, 100, 50)))


def _smooth_size(n: int) -> int:
    """The smallest 2^a 3^b 5^c 7^d at least n (fast FFT lengths)."""
    best = 1 << max(0, (n - 1).bit_length())
    p7 = 1
    while p7 < best:
        p5 = p7
        while p5 < best:
            p3 = p5
            while p3 < best:
                best = min(best, p3 << max(0, (-(-n // p3) - 1).bit_length()))
                p3 *= 3
            p5 *= 5
        p7 *= 7
    return best


def _resample_block(x: np.ndarray, step: float) -> np.ndarray:
    n_pad = _smooth_size(len(x))
    m_pad = _smooth_size(int(round(n_pad / step)))
    m = min(m_pad, int(round(len(x) * m_pad / n_pad)))
    spectrum = np.fft.rfft(x, n_pad)
    keep = min(len(spectrum), m_pad // 2 + 1)
    return np.fft.irfft(spectrum[:keep], m_pad)[:m] * (m_pad / n_pad)


def resample(audio: np.ndarray, source_rate: float, level=0.9) -> np.ndarray:
    """int16 audio at source_rate to int16 at 16 kHz, scaled by level, by cutting the
    spectrum. FFT lengths are rounded up to fast sizes, which shifts the speed by well
    under one per cent (the voices' speeds are random anyway)."""
    if len(audio) == 0:
        return audio.astype(np.int16)
    out = _resample_block(audio.astype(np.float64), source_rate / SAMPLE_RATE)
    return np.clip(np.round(out * level), -32768, 32767).astype(np.int16)


class _EspeakEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("unique_identifier", ctypes.c_uint), ("text_position", ctypes.c_int),
                ("length", ctypes.c_int), ("audio_position", ctypes.c_int), ("sample", ctypes.c_int),
                ("user_data", ctypes.c_void_p), ("id", ctypes.c_char * 8)]


class _Espeak:
    """libespeak-ng in synchronous mode: the synthesis callback collects the samples and
    the word events (character position in the text, audio position in ms)."""

    _CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_short), ctypes.c_int,
                                 ctypes.POINTER(_EspeakEvent))
    RATE, VOLUME, PITCH, RANGE = 1, 2, 3, 4
    EVENT_LIST_END, EVENT_WORD = 0, 1

    def __init__(self):
        lib = ctypes.CDLL("libespeak-ng.so.1")
        lib.espeak_Initialize.restype = ctypes.c_int
        lib.espeak_SetVoiceByName.argtypes = [ctypes.c_char_p]
        lib.espeak_Synth.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_void_p, ctypes.c_void_p]
        self.rate = lib.espeak_Initialize(2, 0, None, 0)  # AUDIO_OUTPUT_SYNCHRONOUS
        if self.rate <= 0:
            raise RuntimeError("espeak-ng did not start")
        self.chunks = []
        self.words = []
        self._callback = self._CALLBACK(self._collect)
        lib.espeak_SetSynthCallback(self._callback)
        self.lib = lib

    def _collect(self, wav, count, events):
        if count > 0 and wav:
            self.chunks.append(np.ctypeslib.as_array(wav, shape=(count,)).copy())
        if events:
            i = 0
            while events[i].type != self.EVENT_LIST_END:
                if events[i].type == self.EVENT_WORD:
                    self.words.append((events[i].text_position, events[i].audio_position))
                i += 1
        return 0

    def speak(self, text, voice, rate, pitch, pitch_range=50):
        """The samples at self.rate; self.words then holds (1-based character position,
        audio position in ms) of every word event."""
        if self.lib.espeak_SetVoiceByName(voice.encode()) != 0:
            raise ValueError(f"espeak-ng has no voice {voice}")
        for parameter, value in ((self.RATE, rate), (self.PITCH, pitch), (self.RANGE, pitch_range), (self.VOLUME, 100)):
            self.lib.espeak_SetParameter(parameter, int(value), 0)
        self.chunks, self.words = [], []
        data = text.encode("utf-8") + b"\0"
        buffer = ctypes.create_string_buffer(data)
        self.lib.espeak_Synth(buffer, len(data), 0, 1, 0, 1, None, None)  # POS_CHARACTER, espeakCHARS_UTF8
        self.lib.espeak_Synchronize()
        return np.concatenate(self.chunks) if self.chunks else np.zeros(0, np.int16)


def word_starts(text: str, events) -> list:
    """Each whitespace-separated word's first event time (ms), from word events
    (1-based character position, ms); None when a word of letters or digits has no event
    or the times run backwards (the times then cannot be trusted)."""
    spans, at = [], 0
    for word in text.split():
        at = text.index(word, at)
        spans.append((at, at + len(word)))
        at += len(word)
    starts = [None] * len(spans)
    for position, ms in events:
        c = position - 1
        k = next((k for k, (a, b) in enumerate(spans) if c < b), None)  # a gap belongs to the next word
        if k is not None and starts[k] is None:
            starts[k] = ms
    # espeak-ng says nothing for a word of marks alone ("-", "..."): it starts with what follows
    words = text.split()
    for k in range(len(starts) - 1, -1, -1):
        if starts[k] is None and not any(ch.isalnum() for ch in words[k]):
            starts[k] = starts[k + 1] if k + 1 < len(starts) else (starts[k - 1] if k else None)
    if any(s is None for s in starts) or any(b < a for a, b in zip(starts, starts[1:])):
        return None
    return starts


class _FliteWave(ctypes.Structure):
    _fields_ = [("type", ctypes.c_char_p), ("sample_rate", ctypes.c_int), ("num_samples", ctypes.c_int),
                ("num_channels", ctypes.c_int), ("samples", ctypes.POINTER(ctypes.c_short))]


class _Flite:
    """libflite with its US English voices registered once."""

    def __init__(self):
        self.lib = ctypes.CDLL("libflite.so.1", mode=ctypes.RTLD_GLOBAL)
        for dependency in ("libflite_usenglish.so.1", "libflite_cmulex.so.1"):
            ctypes.CDLL(dependency, mode=ctypes.RTLD_GLOBAL)
        self.lib.flite_init()
        self.lib.flite_text_to_wave.restype = ctypes.POINTER(_FliteWave)
        self.lib.flite_text_to_wave.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
        self.lib.delete_wave.argtypes = [ctypes.POINTER(_FliteWave)]
        self.voices = {}

    def voice(self, name):
        if name not in self.voices:
            register = getattr(ctypes.CDLL(f"libflite_cmu_us_{name}.so.1"), f"register_cmu_us_{name}")
            register.restype = ctypes.c_void_p
            register.argtypes = [ctypes.c_char_p]
            handle = register(None)
            if not handle:
                raise ValueError(f"flite has no voice {name}")
            self.voices[name] = handle
        return self.voices[name]

    def speak(self, text, name):
        wave = self.lib.flite_text_to_wave(text.encode("utf-8"), self.voice(name))
        try:
            w = wave.contents
            audio = np.ctypeslib.as_array(w.samples, shape=(w.num_samples,)).copy() if w.num_samples > 0 else np.zeros(0, np.int16)
            rate = w.sample_rate
        finally:
            self.lib.delete_wave(wave)
        return audio, rate


_espeak = None
_flite = None


def synthesize(text: str, voice: Voice) -> np.ndarray:
    """The text spoken by the voice: int16 samples at 16 kHz."""
    global _espeak, _flite
    if voice.engine == "espeak":
        if _espeak is None:
            _espeak = _Espeak()
        audio = _espeak.speak(text, voice.name, voice.rate, voice.pitch, voice.pitch_range)
        return resample(audio, _espeak.rate * voice.speed)
    if voice.engine == "flite":
        if _flite is None:
            _flite = _Flite()
        audio, rate = _flite.speak(text, voice.name)
        return resample(audio, rate * voice.speed)
    raise ValueError(f"unknown speech engine {voice.engine}")


def synthesize_timed(text: str, voice: Voice):
    """(int16 samples at 16 kHz, [[start s, end s] per word of the text] or None) for an
    espeak-ng voice. A word ends where the next begins; the last where the speech ends
    (its last sample above the silence threshold of trim_silence)."""
    global _espeak
    if voice.engine != "espeak":
        raise ValueError(f"{voice.engine} reports no word times")
    if _espeak is None:
        _espeak = _Espeak()
    raw = _espeak.speak(text, voice.name, voice.rate, voice.pitch, voice.pitch_range)
    audio = resample(raw, _espeak.rate * voice.speed)
    starts = word_starts(text, _espeak.words)
    bounds = loud_bounds(audio)
    if starts is None or bounds is None or not len(raw):
        return audio, None
    scale = len(audio) / len(raw) * _espeak.rate / 1000.0 / SAMPLE_RATE  # ms of raw audio -> s of the clip
    times = [ms * scale for ms in starts] + [max(bounds[1] / SAMPLE_RATE, starts[-1] * scale)]
    return audio, [[a, b] for a, b in zip(times, times[1:])]


def shift_words(words, seconds: float, limit: float = None):
    """Word times moved by `seconds` (a cut is negative), kept within [0, limit]."""
    if words is None:
        return None
    top = float("inf") if limit is None else limit
    return [[min(max(a + seconds, 0.0), top), min(max(b + seconds, 0.0), top)] for a, b in words]


class SynthesisFailed(Exception):
    pass


def _serve(conn):
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    while True:
        try:
            text, voice, timed = conn.recv()
        except (EOFError, OSError):
            return
        try:
            conn.send((True, synthesize_timed(text, voice) if timed else synthesize(text, voice)))
        except Exception as e:  # reported to the parent, which skips the sentence
            conn.send((False, f"{type(e).__name__}: {e}"))


class IsolatedSynthesizer:
    """synthesize() in a child process: the synthesis libraries occasionally crash on
    some text and voice, and then only that sentence is lost. The child is started again
    on the next call. A timed synthesiser returns what synthesize_timed does."""

    def __init__(self, timeout=120.0, timed=False):
        self.timeout = timeout
        self.timed = timed
        self.proc = None
        self.conn = None
        self.failures = 0

    def _start(self):
        ctx = multiprocessing.get_context("fork")
        self.conn, child = ctx.Pipe()
        self.proc = ctx.Process(target=_serve, args=(child,), daemon=True)
        self.proc.start()
        child.close()

    def __call__(self, text: str, voice: Voice) -> np.ndarray:
        if self.proc is None or not self.proc.is_alive():
            self._start()
        try:
            self.conn.send((text, voice, self.timed))
            if not self.conn.poll(self.timeout):
                raise TimeoutError("synthesis took too long")
            ok, payload = self.conn.recv()
        except (EOFError, OSError, TimeoutError) as e:
            self.close()
            self.failures += 1
            raise SynthesisFailed(f"{voice.tag}: synthesiser died ({type(e).__name__}) on {text!r}") from None
        if not ok:
            self.failures += 1
            raise SynthesisFailed(f"{voice.tag}: {payload} on {text!r}")
        return payload

    def close(self):
        if self.proc is not None:
            if self.proc.is_alive():
                self.proc.kill()
            self.proc.join()
            self.conn.close()
        self.proc = self.conn = None


def loud_bounds(audio: np.ndarray, threshold=200):
    """(first, last) sample above the threshold, or None for silence."""
    loud = np.flatnonzero(np.abs(audio.astype(np.int32)) > threshold)
    return (int(loud[0]), int(loud[-1])) if len(loud) else None


def trim_bounds(audio: np.ndarray, threshold=200, keep=800):
    """The [start, stop) that trim_silence keeps (0, 0 for silence)."""
    bounds = loud_bounds(audio, threshold)
    if bounds is None:
        return 0, 0
    return max(0, bounds[0] - keep), bounds[1] + keep


def trim_silence(audio: np.ndarray, threshold=200, keep=800) -> np.ndarray:
    """Cut the synthesiser's own leading and trailing silence, keeping `keep` samples."""
    start, stop = trim_bounds(audio, threshold, keep)
    return audio[start:stop]
