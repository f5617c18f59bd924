"""Augmentation of 16 kHz clips: gain, additive noise at a random SNR, reverberation,
band-limiting and leading/trailing silence. Speed is applied at synthesis (speak.Voice).
Every function takes and returns float32 samples in [-1, 1]; `augment` picks a random
chain and returns int16.

Only the leading silence moves speech in time (`augment_timed` says by how much): the
room's direct path is its first tap and the band filter's delay is taken out, so
reverberation and band limits leave word times where they were."""

import random

import numpy as np

from .. import SAMPLE_RATE
from .seeds import stable_seed


def to_float(audio: np.ndarray) -> np.ndarray:
    return audio.astype(np.float32) / 32768.0


def to_int16(audio: np.ndarray) -> np.ndarray:
    return np.clip(np.round(audio * 32768.0), -32768, 32767).astype(np.int16)


def _rms(x):
    return float(np.sqrt(np.mean(np.square(x, dtype=np.float64)) + 1e-12))


def coloured_noise(n: int, rng: np.random.Generator, exponent: float) -> np.ndarray:
    """Noise whose power falls as 1/f**exponent (0 white, 1 pink, 2 brown), unit RMS."""
    if n == 0:
        return np.zeros(0, np.float32)
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.arange(len(spectrum), dtype=np.float64)
    f[0] = 1.0
    spectrum /= f ** (exponent / 2)
    spectrum[0] = 0
    noise = np.fft.irfft(spectrum, n)
    return (noise / (_rms(noise))).astype(np.float32)


_BANK_SAMPLES = 1 << 20  # about 65 s of each kind of noise, made once per process
_banks = {}


def noise_slice(n: int, rng: np.random.Generator, kind) -> np.ndarray:
    """n samples of stored noise from a random place: kind is a 1/f exponent or "hum"."""
    if kind not in _banks:
        # A number hashes alike in every process (the banks of the exponents never changed); a name does not.
        bank_rng = np.random.default_rng(stable_seed(kind) if isinstance(kind, str) else abs(hash(kind)) % (2 ** 32))
        if kind == "hum":  # mains hum and its harmonics over a little white noise
            t = np.arange(_BANK_SAMPLES) / SAMPLE_RATE
            base = 50.0 if bank_rng.random() < 0.5 else 60.0
            h = sum(np.sin(2 * np.pi * base * k * t + bank_rng.uniform(0, 6.3)) / k for k in (1, 2, 3, 5))
            bank = h / _rms(h) + 0.3 * bank_rng.standard_normal(_BANK_SAMPLES)
            _banks[kind] = (bank / _rms(bank)).astype(np.float32)
        else:
            _banks[kind] = coloured_noise(_BANK_SAMPLES, bank_rng, float(kind))
    bank = _banks[kind]
    reps = -(-n // len(bank))
    start = int(rng.integers(len(bank)))
    return np.tile(bank, reps + 1)[start:start + n] if reps > 1 or start + n > len(bank) else bank[start:start + n]


def add_noise(x, snr_db, rng, kind=0.0):
    noise = noise_slice(len(x), rng, kind)
    level = _rms(x) / (10 ** (snr_db / 20))
    return x + noise * level


def room_response(rng, rt60: float) -> np.ndarray:
    """A synthetic room impulse response: a direct path and exponentially decaying
    noise with a few early reflections."""
    n = max(int(rt60 * SAMPLE_RATE), 64)
    t = np.arange(n) / SAMPLE_RATE
    tail = rng.standard_normal(n) * np.exp(-6.9 * t / rt60)  # -60 dB at rt60
    tail[: int(0.003 * SAMPLE_RATE)] = 0
    ir = tail * rng.uniform(0.1, 0.5)
    ir[0] = 1.0
    for _ in range(rng.integers(2, 6)):
        ir[rng.integers(int(0.002 * SAMPLE_RATE), min(n, int(0.04 * SAMPLE_RATE)))] += rng.uniform(-0.6, 0.6)
    return (ir / np.sqrt(np.sum(ir ** 2))).astype(np.float32)


def band_gain(freqs, low_hz, high_hz):
    """Pass band low_hz..high_hz with soft 1/8-octave edges (telephone, cheap microphones)."""
    gain = np.ones_like(freqs)
    if low_hz > 0:
        gain *= np.clip((np.log2(np.maximum(freqs, 1e-3) / low_hz) + 0.125) / 0.25, 0, 1)
    gain *= np.clip((np.log2(high_hz / np.maximum(freqs, 1e-3)) + 0.125) / 0.25, 0, 1)
    return gain


_BLOCK = 1 << 15


def filter_clip(x, rng, rt60=None, band=None):
    """Reverberation (a room of the given RT60) and band-limiting as one filter, applied
    by overlap-add over blocks of 32768 samples (small FFTs stay fast in cache)."""
    ir = room_response(rng, rt60) if rt60 else np.ones(1, np.float32)
    if band is not None:  # fold the band-pass into the impulse response
        spectrum = np.fft.rfft(ir, _BLOCK // 2) * band_gain(np.fft.rfftfreq(_BLOCK // 2, 1 / SAMPLE_RATE), *band)
        ir = np.fft.irfft(spectrum, _BLOCK // 2).astype(np.float32)
        ir = np.roll(ir, 256)[: max(len(ir) // 2, 512)]  # centre the linear-phase part
        delay = 256
    else:
        delay = 0
    response = np.fft.rfft(ir, _BLOCK)
    hop = _BLOCK - len(ir) + 1
    y = np.zeros(len(x) + _BLOCK, np.float32)
    for start in range(0, len(x), hop):
        block = np.fft.irfft(np.fft.rfft(x[start:start + hop], _BLOCK) * response, _BLOCK)
        y[start:start + _BLOCK] += block.astype(np.float32)
    y = y[delay:delay + len(x)]
    return (y * (_rms(x) / _rms(y))).astype(np.float32)


def reverberate(x, rng, rt60):
    return filter_clip(x, rng, rt60=rt60)


def band_limit(x, low_hz, high_hz):
    return filter_clip(x, None, band=(low_hz, high_hz))


def pad_silence(x, rng, lead_s, trail_s, floor_db=-70.0):
    """Lead and trail of near-silence (a faint noise floor, never exact zeros)."""
    lead, trail = int(lead_s * SAMPLE_RATE), int(trail_s * SAMPLE_RATE)
    floor = 10 ** (floor_db / 20)
    pad = lambda n: (rng.standard_normal(n) * floor).astype(np.float32)
    return np.concatenate([pad(lead), x, pad(trail)])


def set_level(x, peak_db):
    peak = float(np.max(np.abs(x), initial=0.0))
    if peak <= 0:
        return x
    return x * (10 ** (peak_db / 20) / peak)


def augment(audio: np.ndarray, rng: np.random.Generator, strength: float = 1.0) -> np.ndarray:
    """A random augmentation chain on an int16 clip; strength 0 only pads and levels.
    About a fifth of the clips stay clean apart from silence and gain."""
    return augment_timed(audio, rng, strength)[0]


def augment_timed(audio: np.ndarray, rng: np.random.Generator, strength: float = 1.0):
    """augment's clip and the seconds of silence put before the speech."""
    x = to_float(audio)
    clean = rng.random() < 0.2 or strength <= 0
    rt60 = rng.uniform(0.15, 0.9) if not clean and rng.random() < 0.35 * strength else None
    band = None
    if not clean and rng.random() < 0.25 * strength:
        band = [(300, 3400), (200, 4000), (100, 5500), (80, 7000), (0, 3800)][rng.integers(5)]
    if rt60 or band:
        x = filter_clip(x, rng, rt60, band)
    lead_s, trail_s = rng.uniform(0.05, 0.8), rng.uniform(0.05, 0.8)
    x = pad_silence(x, rng, lead_s, trail_s)
    if not clean and rng.random() < 0.6 * strength:
        snr = rng.uniform(3, 35) if rng.random() < 0.8 else rng.uniform(35, 50)
        kind = "hum" if rng.random() < 0.1 else [0.0, 1.0, 1.0, 2.0][rng.integers(4)]
        x = add_noise(x, snr, rng, kind)
    x = set_level(x, rng.uniform(-30, -1))
    return to_int16(x), int(lead_s * SAMPLE_RATE) / SAMPLE_RATE
