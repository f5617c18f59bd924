"""Neural voices: which ones the corpus may use, which split each speaker belongs to, and
how they are loaded.

A voice is one model; a multi-speaker model has one speaker per id, each a different real
person's timbre. Every (voice, speaker) belongs to exactly one split, so the valid and test
clips are spoken by people the model never trained on. Voices load by name from the model
hub (`huggingface_hub`); piper's run through onnxruntime with one thread. Nothing here
needs the neural packages to import: a machine without them can still list the voices and
their splits.

A language with no voice of its own is spoken cross-lingually: the voices of `CROSS_LINGUAL_FROM`
read it from that language's espeak-ng phonemes (piper feeds its VITS models espeak-ng phonemes,
and the English voices' phoneme set holds every phoneme espeak-ng gives for the others), so
the words come out in the voice's own timbre with its accent. The speaker split is the
voices' own: the same held-out voices speak the held-out clips of every language.

A voice built from LJ Speech is refused wherever it is named: its recordings are among the
real speech the model is evaluated on.
"""

import json
import zlib
from dataclasses import dataclass, replace
from pathlib import Path

import numpy as np

from .. import LANGUAGES

PIPER_REPO = "rhasspy/piper-voices"
SPLITS = ("train", "valid", "test")
FORBIDDEN_MARKS = ("ljspeech", "lj_speech", "lj speech", "lj-speech")
# The espeak-ng voice whose phonemes a voice of another language reads for each language.
PHONEME_VOICES = {"de": "de", "fr": "fr", "es": "es", "it": "it", "nl": "nl", "pl": "pl"}
CROSS_LINGUAL_FROM = "en"


class VoiceUnavailable(RuntimeError):
    """The voice's model or the packages that run it cannot be had on this machine."""


class ForbiddenVoice(ValueError):
    """The voice was built from recordings the model must never train on."""


@dataclass(frozen=True)
class VoiceInfo:
    name: str            # e.g. "piper:en_US-bryce-medium"
    lang: str            # one of the toolkit's languages
    speakers: int        # speaker ids 0..speakers-1
    licence: str
    data: str            # what the voice was trained on, as its publisher names it
    split: str = ""      # a single-speaker voice's split; "" splits a multi-speaker voice by speaker id


# Every voice the model cache served when this list was made; see the training README's licence section.
# With five single-speaker English voices, two whole voices are held out: one for valid, one for test.
VOICES = {
    v.name: v for v in (
        VoiceInfo("piper:en_US-bryce-medium", "en", 1, "MIT (piper-voices)", "dataset 'bryce' (US male)", "train"),
        VoiceInfo("piper:en_US-kristin-medium", "en", 1, "MIT (piper-voices)", "dataset 'kristin' (US female)", "train"),
        VoiceInfo("piper:en_US-norman-medium", "en", 1, "MIT (piper-voices)", "dataset 'norman' (US male)", "train"),
        VoiceInfo("piper:en_US-john-medium", "en", 1, "MIT (piper-voices)", "dataset 'john' (US male)", "valid"),
        VoiceInfo("piper:en_GB-cori-high", "en", 1, "MIT (piper-voices)", "dataset 'cori' (GB female)", "test"),
    )
}


def refuse_forbidden(*names):
    """Raises ForbiddenVoice when any of the names (voice name, file name, dataset field)
    marks a voice built from LJ Speech."""
    for name in names:
        folded = str(name or "").lower()
        if any(mark in folded for mark in FORBIDDEN_MARKS):
            raise ForbiddenVoice(f"{name}: a voice built from LJ Speech must not speak training or held-out clips")


def speaker_split(voice: VoiceInfo, speaker: int) -> str:
    """The split a speaker of a voice belongs to. A multi-speaker voice keeps about one
    speaker in ten for valid and one in ten for test, by a CRC of its name and id (the
    same in every process and on every machine)."""
    if voice.split:
        return voice.split
    bucket = zlib.crc32(f"{voice.name}#{speaker}".encode()) % 10
    return "valid" if bucket == 0 else "test" if bucket == 1 else "train"


def cross_lingual(lang: str) -> bool:
    """Whether a language is spoken by voices of another one (it has no voice of its own)."""
    if lang not in LANGUAGES:
        raise ValueError(f"unknown language {lang!r}; known: {', '.join(LANGUAGES)}")
    return not any(v.lang == lang for v in VOICES.values())


def phoneme_voice(voice: VoiceInfo, lang: str):
    """The espeak-ng voice a voice reads `lang` through, or None when it is the voice's own."""
    if voice.lang == lang:
        return None
    if not cross_lingual(lang) or voice.lang != CROSS_LINGUAL_FROM:
        raise ValueError(f"{voice.name} does not speak {lang}")
    return PHONEME_VOICES[lang]


def speakers_of(split: str, lang: str = None, names=None):
    """(VoiceInfo, speaker id) pairs of one split, optionally of named voices or of the voices
    that speak one language: its own, or for a language without them the voices of
    CROSS_LINGUAL_FROM (`phoneme_voice` gives the phonemes they read)."""
    if split not in SPLITS:
        raise ValueError(f"unknown split {split}")
    if lang and cross_lingual(lang):
        lang = CROSS_LINGUAL_FROM
    out = []
    for name in sorted(names or VOICES):
        refuse_forbidden(name)
        if name not in VOICES:
            raise ValueError(f"unknown voice {name}; known: {', '.join(sorted(VOICES))}")
        voice = VOICES[name]
        if lang and voice.lang != lang:
            continue
        out += [(voice, s) for s in range(voice.speakers) if speaker_split(voice, s) == split]
    return out


def piper_path(name: str) -> str:
    """The file of a piper voice in its repository: en_US-bryce-medium ->
    en/en_US/bryce/medium/en_US-bryce-medium.onnx."""
    locale, speaker, quality = name.split("-", 2)
    return f"{locale.split('_')[0]}/{locale}/{speaker}/{quality}/{name}.onnx"


class PiperSpeaker:
    """One piper voice, run through onnxruntime on one thread."""

    def __init__(self, model_path, config_path):
        with open(config_path, encoding="utf-8") as f:
            config = json.load(f)
        refuse_forbidden(model_path, config.get("dataset"))
        try:
            import onnxruntime
            from piper import PiperVoice
            from piper.config import PiperConfig
        except ImportError as e:
            raise VoiceUnavailable(f"piper-tts and onnxruntime are needed: {e}") from e
        options = onnxruntime.SessionOptions()
        options.intra_op_num_threads = 1
        options.inter_op_num_threads = 1
        session = onnxruntime.InferenceSession(str(model_path), sess_options=options,
                                               providers=["CPUExecutionProvider"])
        self.voice = PiperVoice(session=session, config=PiperConfig.from_dict(config))
        self.sample_rate = self.voice.config.sample_rate

    def reading(self, espeak_voice: str) -> "PiperSpeaker":
        """The same model (one session) fed the phonemes of another espeak-ng voice."""
        other = object.__new__(PiperSpeaker)
        other.voice = replace(self.voice, config=replace(self.voice.config, espeak_voice=espeak_voice))
        other.sample_rate = self.sample_rate
        return other

    def speak(self, text, speaker=0, length_scale=1.0, noise_scale=0.667, noise_w=0.8) -> np.ndarray:
        """float32 samples at self.sample_rate, the sentences of `text` back to back
        (piper's own peak normalisation off: the level is set later)."""
        from piper.config import SynthesisConfig
        config = SynthesisConfig(speaker_id=speaker, length_scale=length_scale, noise_scale=noise_scale,
                                 noise_w_scale=noise_w, normalize_audio=False)
        chunks = [c.audio_float_array for c in self.voice.synthesize(text, config)]
        return np.concatenate(chunks).astype(np.float32) if chunks else np.zeros(0, np.float32)


def load_voice(name: str):
    """A speaker object with .speak(...) and .sample_rate for a voice name, downloaded by
    name through huggingface_hub. Raises ForbiddenVoice or VoiceUnavailable."""
    refuse_forbidden(name)
    family, _, model = name.partition(":")
    if family != "piper":
        raise VoiceUnavailable(f"{name}: no loader for voices of kind {family!r}")
    try:
        from huggingface_hub import hf_hub_download
    except ImportError as e:
        raise VoiceUnavailable(f"huggingface_hub is needed: {e}") from e
    path = piper_path(model)
    try:
        onnx = hf_hub_download(PIPER_REPO, path)
        config = hf_hub_download(PIPER_REPO, path + ".json")
    except Exception as e:  # offline, not in the cache, or refused
        raise VoiceUnavailable(f"{name}: {type(e).__name__}: {str(e)[:200]}") from e
    return PiperSpeaker(Path(onnx), Path(config))
