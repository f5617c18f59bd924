"""Log-mel features as the engine computes them.

Level normalisation (99th-percentile block RMS brought to 0.1), frames of a
symmetric Hann window starting at hop*t - window/2 and occupying the first
`window` samples of an FFT of `fft_size`, power spectrum, mel filterbank,
natural log with a 2^-24 floor, and per-bin mean/variance normalisation over
the utterance.
"""
import math

import numpy as np
import torch

SAMPLE_RATE = 16000
LOG_FLOOR = 2.0 ** -24
SAMPLE_LIMIT = 65536.0


def mel_filterbank(mel_bins: int, fft_size: int, low_hz: float = 0.0,
                   high_hz: float = SAMPLE_RATE / 2) -> np.ndarray:
    """Triangular filters on the HTK mel scale, (fft_size/2 + 1, mel_bins) float32."""
    def to_mel(f):
        return 2595.0 * np.log10(1.0 + np.asarray(f) / 700.0)

    def to_hz(m):
        return 700.0 * (10.0 ** (np.asarray(m) / 2595.0) - 1.0)

    bins = fft_size // 2 + 1
    freqs = np.arange(bins) * SAMPLE_RATE / fft_size
    edges = to_hz(np.linspace(to_mel(low_hz), to_mel(high_hz), mel_bins + 2))
    fb = np.zeros((bins, mel_bins), dtype=np.float64)
    for m in range(mel_bins):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        rising = (freqs - lo) / max(mid - lo, 1e-9)
        falling = (hi - freqs) / max(hi - mid, 1e-9)
        fb[:, m] = np.clip(np.minimum(rising, falling), 0.0, None)
    return fb.astype(np.float32)


def hann_window(window: int) -> np.ndarray:
    i = np.arange(window, dtype=np.float64)
    return (0.5 - 0.5 * np.cos(2.0 * math.pi * i / (window - 1))).astype(np.float32)


def clean_samples(x: np.ndarray) -> np.ndarray:
    x = np.asarray(x, dtype=np.float32)
    ok = np.isfinite(x) & (np.abs(x) < SAMPLE_LIMIT)
    return np.where(ok, x, np.float32(0.0)).astype(np.float32)


def input_gain(x: np.ndarray, hop: int) -> np.float32:
    block = 2 * hop
    k = len(x) // block
    if k < 1:
        return np.float32(1.0)
    blocks = x[:k * block].astype(np.float64).reshape(k, block)
    rms = np.sqrt((blocks * blocks).sum(1) / block)
    rank = int(np.float32(0.99) * np.float32(k - 1))
    p = np.partition(rms, rank)[rank]
    if p <= 1e-6:
        return np.float32(1.0)
    return np.float32(0.1) / np.float32(p)


def band_filters(fb: np.ndarray, fft_size: int):
    """Index range of the filters lying inside 250-3500 Hz (the speech band)."""
    nz = fb != 0
    nz &= ~np.isnan(fb)
    bins = fb.shape[0]
    chosen = []
    for m in range(fb.shape[1]):
        idx = np.nonzero(nz[:, m])[0]
        first, end = (int(idx[0]), int(idx[-1]) + 1) if len(idx) else (bins, bins)
        inv = np.float32(1.0) / np.float32(fft_size)
        if (np.float32(first) * np.float32(16000) * inv >= 250
                and np.float32(end) * np.float32(16000) * inv <= 3500):
            chosen.append(m)
    return (chosen[0], chosen[-1] + 1) if chosen else (0, 0)


def log_mel(samples, fb: np.ndarray, fft_size: int = 512, window: int = 400,
            hop: int = 160, return_energy: bool = False):
    """Normalised features (frames, mel_bins) as a float32 torch tensor."""
    x = clean_samples(samples)
    if len(x) < window:
        x = np.concatenate([x, np.zeros(window - len(x), dtype=np.float32)])
    n = len(x)
    gain = input_gain(x, hop)
    frames = n // hop
    xs = torch.from_numpy(x * gain)
    half = window // 2
    padded = torch.nn.functional.pad(xs, (half, hop * frames + window))
    seg = padded.unfold(0, window, hop)[:frames]
    seg = seg * torch.from_numpy(hann_window(window))
    spectrum = torch.fft.rfft(seg.double(), n=fft_size)
    power = (spectrum.real ** 2 + spectrum.imag ** 2).float()
    energy = power @ torch.from_numpy(fb)
    feats = torch.log(energy + LOG_FLOOR)
    mean = feats.double().mean(0)
    denom = max(frames - 1, 1)
    var = ((feats.double() - mean) ** 2).sum(0) / denom
    sd = torch.sqrt(var).float() + 1e-5
    feats = (feats - mean.float()) / sd
    if not return_energy:
        return feats
    lo, hi = band_filters(fb, fft_size)
    band = energy[:, lo:hi].double().sum(1) + 1e-30
    return feats, (10.0 * torch.log10(band)).float()


def speech_dynamic_range(energy_db) -> float:
    e = np.sort(np.asarray(energy_db, dtype=np.float32))
    if len(e) < 2:
        return 0.0
    r = np.float32(len(e) - 1)
    return float(e[int(np.float32(0.99) * r)] - e[int(np.float32(0.1) * r)])
