"""Augmentation of 16 kHz clips: gain, additive noise at a random SNR, reverberation,
band-limiting and leading/trailing silence. Speed is applied at synthesis (speak.Voice).
Every function takes and returns float32 samples in [-1, 1]; `augment` picks a random
chain and returns int16."""

import random

import numpy as np

from .. import SAMPLE_RATE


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
    noise = np.fft.irfft(spectrum, n)
    return (noise / (_rms(noise))).astype(np.float32)


def add_noise(x, snr_db, rng, exponent=0.0, hum=False):
    noise = coloured_noise(len(x), rng, exponent)
    if hum:  # mains hum and its harmonics
        t = np.arange(len(x)) / SAMPLE_RATE
        base = rng.choice([50.0, 60.0])
        h = sum(np.sin(2 * np.pi * base * k * t + rng.uniform(0, 6.3)) / k for k in (1, 2, 3, 5))
        noise = 0.5 * noise + (h / _rms(h)).astype(np.float32)
        noise /= _rms(noise)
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


def reverberate(x, rng, rt60):
    ir = room_response(rng, rt60)
    n = len(x) + len(ir) - 1
    size = 1 << (n - 1).bit_length()
    y = np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(ir, size), size)[: len(x)]
    return (y * (_rms(x) / _rms(y))).astype(np.float32)


def band_limit(x, low_hz, high_hz):
    """Keep low_hz..high_hz with soft 1/8-octave edges (telephone and cheap microphones)."""
    spectrum = np.fft.rfft(x)
    f = np.fft.rfftfreq(len(x), 1 / SAMPLE_RATE)
    gain = np.ones_like(f)
    if low_hz > 0:
        gain *= np.clip((np.log2(np.maximum(f, 1e-3) / low_hz) + 0.125) / 0.25, 0, 1)
    gain *= np.clip((np.log2(high_hz / np.maximum(f, 1e-3)) + 0.125) / 0.25, 0, 1)
    return np.fft.irfft(spectrum * gain, len(x)).astype(np.float32)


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
    x = to_float(audio)
    clean = rng.random() < 0.2 or strength <= 0
    if not clean and rng.random() < 0.35 * strength:
        x = reverberate(x, rng, rt60=rng.uniform(0.15, 0.9))
    if not clean and rng.random() < 0.25 * strength:
        low, high = [(300, 3400), (200, 4000), (100, 5500), (80, 7000), (0, 3800)][rng.integers(5)]
        x = band_limit(x, low, high)
    x = pad_silence(x, rng, rng.uniform(0.05, 0.8), rng.uniform(0.05, 0.8))
    if not clean and rng.random() < 0.6 * strength:
        snr = rng.uniform(3, 35) if rng.random() < 0.8 else rng.uniform(35, 50)
        x = add_noise(x, snr, rng, exponent=rng.choice([0.0, 1.0, 1.0, 2.0]), hum=rng.random() < 0.1)
    x = set_level(x, rng.uniform(-30, -1))
    return to_int16(x)
