"""What turns a clean neural-voice sentence into speech as microphones hear it: pitch and
formant shifts (vocal-tract-length perturbation), rooms simulated by the image-source
method (pyroomacoustics), telephone bands and low-bit-rate codecs (ffmpeg), and noise,
including the babble of other speakers. Every function takes and returns float32 samples
at 16 kHz; the generator (`neural.py`) chains them.

A shift by ratio r moves pitch and formants together: the voice speaks r times slower
(piper's length scale) and is resampled as if it had been recorded at r times its rate, so
the clip keeps its intended length. `warp_formants` then moves the spectral envelope alone
(a shorter or longer vocal tract) and keeps the pitch.
"""

import math
import shutil
import subprocess

import numpy as np

from .. import SAMPLE_RATE
from .augment import _rms, add_noise, band_limit, pad_silence, set_level


def resample(x, from_rate, to_rate=SAMPLE_RATE):
    """Polyphase resampling; from_rate may be fractional (a shifted voice's rate): it is
    rounded to a multiple of 25 Hz, which keeps the filters short."""
    from scipy.signal import resample_poly
    src = int(round(from_rate / 25.0)) * 25
    if src == to_rate:
        return np.asarray(x, np.float32)
    g = math.gcd(src, int(to_rate))
    return resample_poly(np.asarray(x, np.float64), int(to_rate) // g, src // g).astype(np.float32)


def warp_formants(x, alpha, n_fft=512, hop=128, lifter=26):
    """Scales the spectral envelope's frequency axis by alpha (>1: a shorter vocal tract,
    formants up) and keeps the harmonics where they are. The envelope is the cepstrally
    smoothed log spectrum of each 32 ms frame; the gain it applies is held within ±18 dB.
    Same length, same RMS."""
    x = np.asarray(x, np.float32)
    if len(x) < n_fft or abs(alpha - 1.0) < 1e-3:
        return x.copy()
    window = np.hanning(n_fft + 1)[:n_fft].astype(np.float32)
    padded = np.concatenate([np.zeros(n_fft, np.float32), x, np.zeros(n_fft + hop, np.float32)])
    count = (len(padded) - n_fft) // hop + 1
    frames = np.lib.stride_tricks.sliding_window_view(padded, n_fft)[::hop][:count] * window
    spectrum = np.fft.rfft(frames, axis=1)
    log_mag = np.log(np.abs(spectrum) + 1e-6)
    cepstrum = np.fft.irfft(log_mag, n_fft, axis=1)
    cepstrum[:, lifter:n_fft - lifter + 1] = 0.0
    envelope = np.fft.rfft(cepstrum, axis=1).real
    bins = envelope.shape[1]
    source = np.clip(np.arange(bins) / alpha, 0, bins - 1)
    low = np.floor(source).astype(int)
    high = np.minimum(low + 1, bins - 1)
    frac = (source - low)[None, :]
    warped = envelope[:, low] * (1 - frac) + envelope[:, high] * frac
    gain = np.exp(np.clip(warped - envelope, -2.07, 2.07))  # ±18 dB
    frames_out = np.fft.irfft(spectrum * gain, n_fft, axis=1) * window
    out = np.zeros(len(padded), np.float64)
    norm = np.zeros(len(padded), np.float64)
    for i in range(count):  # overlap-add
        out[i * hop:i * hop + n_fft] += frames_out[i]
        norm[i * hop:i * hop + n_fft] += window ** 2
    y = (out / np.maximum(norm, 1e-3))[n_fft:n_fft + len(x)].astype(np.float32)
    return (y * (_rms(x) / _rms(y))).astype(np.float32)


def room_impulse(rng, rt60, distance=None):
    """An image-source impulse response of a shoebox room with the given RT60, a talker at
    `distance` metres from the microphone (0.3-4 m when not given), unit energy. Needs
    pyroomacoustics."""
    import pyroomacoustics as pra
    for _ in range(20):
        dims = np.array([rng.uniform(3.0, 10.0), rng.uniform(2.5, 8.0), rng.uniform(2.3, 4.0)])
        try:
            absorption, max_order = pra.inverse_sabine(rt60, dims)
        except ValueError:  # a room too large for so short a reverberation
            continue
        room = pra.ShoeBox(dims, fs=SAMPLE_RATE, materials=pra.Material(absorption), max_order=min(max_order, 150))
        mic = dims * rng.uniform(0.15, 0.85, 3)
        mic[2] = rng.uniform(0.7, 1.6)
        d = distance if distance else rng.uniform(0.3, 4.0)
        direction = rng.standard_normal(3)
        direction[2] *= 0.2
        source = np.clip(mic + direction / np.linalg.norm(direction) * d, 0.2, dims - 0.2)
        room.add_source(source)
        room.add_microphone(mic)
        room.compute_rir()
        ir = np.asarray(room.rir[0][0], np.float64)
        ir = ir[int(np.argmax(np.abs(ir) > 0.1 * np.max(np.abs(ir)))):]  # start at the direct path
        return (ir / np.sqrt(np.sum(ir ** 2))).astype(np.float32)
    raise ValueError(f"no room found for RT60 {rt60}")


def convolve_room(x, ir):
    """x heard through an impulse response: same length, same RMS."""
    from scipy.signal import fftconvolve
    y = fftconvolve(x, ir)[:len(x)].astype(np.float32)
    return (y * (_rms(x) / _rms(y))).astype(np.float32)


def mu_law(x, bits=8):
    """G.711 mu-law at 8 kHz: the telephone band, companded to 8 bits and back."""
    narrow = resample(band_limit(x, 300, 3400), SAMPLE_RATE, 8000)
    mu = 2 ** bits - 1
    coded = np.sign(narrow) * np.log1p(mu * np.minimum(np.abs(narrow), 1.0)) / np.log1p(mu)
    coded = np.round((coded + 1) / 2 * mu) / mu * 2 - 1
    decoded = np.sign(coded) * np.expm1(np.abs(coded) * np.log1p(mu)) / mu
    return _fit(resample(decoded, 8000, SAMPLE_RATE), len(x))


# ffmpeg settings: (container, encoder options, sample rate, options the raw streams need to be read back,
# samples of delay the decoded stream starts with). Through a pipe the mp3 encoder cannot write the header
# that tells the decoder to drop its 1105 samples of delay, so they are cut here.
CODECS = {
    "gsm": ("gsm", ["-c:a", "libgsm"], 8000, ["-ar", "8000"], 0),
    "g726-16k": ("g726", ["-c:a", "g726", "-b:a", "16k"], 8000, ["-ar", "8000", "-code_size", "2"], 0),
    "g726-24k": ("g726", ["-c:a", "g726", "-b:a", "24k"], 8000, ["-ar", "8000", "-code_size", "3"], 0),
    "opus-8k": ("ogg", ["-c:a", "libopus", "-b:a", "8k", "-application", "voip"], 16000, [], 0),
    "opus-12k": ("ogg", ["-c:a", "libopus", "-b:a", "12k", "-application", "voip"], 16000, [], 0),
    "mp3-16k": ("mp3", ["-c:a", "libmp3lame", "-b:a", "16k"], 16000, [], 1105),
    "mp3-24k": ("mp3", ["-c:a", "libmp3lame", "-b:a", "24k"], 16000, [], 1105),
}


class CodecFailed(RuntimeError):
    pass


def through_codec(x, name):
    """x encoded and decoded by ffmpeg with one of CODECS; same length (the codec's delay
    and padding cut or filled), same RMS."""
    if name == "mulaw":
        return mu_law(x)
    if shutil.which("ffmpeg") is None:
        raise CodecFailed("ffmpeg is not installed")
    fmt, options, rate, read_options, delay = CODECS[name]
    pcm = (np.clip(x, -1, 1) * 32767).astype("<i2").tobytes()
    base = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-threads", "1"]
    encode = base + ["-f", "s16le", "-ar", str(SAMPLE_RATE), "-ac", "1", "-i", "pipe:0", "-ar", str(rate)] + options
    encode += ["-f", fmt, "pipe:1"]
    try:
        coded = subprocess.run(encode, input=pcm, capture_output=True, check=True, timeout=60).stdout
        decode = base + ["-f", fmt] + read_options + ["-i", "pipe:0", "-f", "s16le", "-ar", str(SAMPLE_RATE), "-ac", "1", "pipe:1"]
        raw = subprocess.run(decode, input=coded, capture_output=True, check=True, timeout=60).stdout
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
        raise CodecFailed(f"{name}: {getattr(e, 'stderr', b'')[:200]!r}") from e
    y = np.frombuffer(raw, "<i2").astype(np.float32)[delay:] / 32768.0
    y = _fit(y, len(x))
    return (y * (_rms(x) / _rms(y))).astype(np.float32) if _rms(y) > 1e-6 else y


def _fit(y, n):
    y = np.asarray(y, np.float32)[:n]
    return np.concatenate([y, np.zeros(n - len(y), np.float32)]) if len(y) < n else y


def add_babble(x, others, snr_db, rng):
    """Other speakers' speech under x at snr_db: up to three clips of `others` (float32
    arrays), each from a random place, looped to x's length."""
    if not others:
        return x
    mix = np.zeros(len(x), np.float32)
    for _ in range(int(rng.integers(1, min(3, len(others)) + 1))):
        o = others[int(rng.integers(len(others)))]
        if not len(o):
            continue
        start = int(rng.integers(len(o)))
        piece = np.resize(np.roll(o, -start), len(x))
        mix += piece / max(_rms(piece), 1e-6)
    if _rms(mix) < 1e-6:
        return x
    return (x + mix / _rms(mix) * _rms(x) / (10 ** (snr_db / 20))).astype(np.float32)


class Channel:
    """One random recording chain for a clip: room, band or codec, noise, silence, level.
    `rooms` is a list of impulse responses to draw from (made once per generator); an
    empty list leaves rooms out."""

    def __init__(self, rooms, strength=1.0):
        self.rooms = rooms
        self.strength = strength

    def __call__(self, x, rng, babble=()):
        s = self.strength
        clean = rng.random() < 0.15 or s <= 0
        tags = []
        if not clean and self.rooms and rng.random() < 0.4 * s:
            x = convolve_room(x, self.rooms[int(rng.integers(len(self.rooms)))])
            tags.append("room")
        if not clean and rng.random() < 0.3 * s:
            name = ["mulaw", "gsm", "g726-16k", "g726-24k", "opus-8k", "opus-12k", "mp3-16k", "mp3-24k",
                    "band"][int(rng.integers(9))]
            if name == "band":
                x = band_limit(x, *[(300, 3400), (200, 4000), (100, 5500), (80, 7000)][int(rng.integers(4))])
            else:
                try:
                    x = through_codec(x, name)
                except CodecFailed:
                    name = "band"
                    x = band_limit(x, 300, 3400)
            tags.append(name)
        x = pad_silence(x, rng, rng.uniform(0.05, 0.8), rng.uniform(0.05, 0.8))
        if not clean and rng.random() < 0.6 * s:
            snr = rng.uniform(0, 30) if rng.random() < 0.85 else rng.uniform(30, 50)
            if babble and rng.random() < 0.25:
                x = add_babble(x, babble, snr + 5, rng)
                tags.append("babble")
            else:
                kind = "hum" if rng.random() < 0.1 else [0.0, 1.0, 1.0, 2.0][int(rng.integers(4))]
                x = add_noise(x, snr, rng, kind)
                tags.append("noise")
        x = set_level(x, rng.uniform(-30, -1))
        return x.astype(np.float32), tags
