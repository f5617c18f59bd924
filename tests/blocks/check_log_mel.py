"""Independent check of the log-mel front end on synthetic speech.

Speaks a sentence with espeak-ng, resamples it to 16 kHz with sox, runs the
engine's front end through frontend_dump and recomputes the features with
numpy in double precision (numpy's own real FFT, the whole filterbank rather
than each filter's range). Usage: check_log_mel.py FRONTEND_DUMP
"""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

MELS, FFT, WINDOW, HOP = 80, 512, 400, 160
TOLERANCE = 1e-4


def mel_filterbank():
    def to_mel(hz):
        return 2595.0 * np.log10(1.0 + hz / 700.0)

    def to_hz(mel):
        return 700.0 * (10.0 ** (mel / 2595.0) - 1.0)

    edges = to_hz(np.linspace(0.0, to_mel(8000.0), MELS + 2))
    hz = np.arange(FFT // 2 + 1) * 16000.0 / FFT
    lo, mid, hi = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    tri = np.maximum(0.0, np.minimum((hz - lo) / (mid - lo), (hi - hz) / (hi - mid)))
    return (tri * 2.0 / (hi - lo)).T.astype(np.float32)  # (FFT/2+1) x MELS


def speech(workdir):
    wav = os.path.join(workdir, "speech.wav")
    raw = os.path.join(workdir, "speech.f32")
    text = ("The quick brown fox jumps over the lazy dog, "
            "while seven wizards quietly judge the boxing match.")
    subprocess.run(["espeak-ng", "-w", wav, text], check=True)
    subprocess.run(["sox", wav, "-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1", raw,
                    "rate", "16000"], check=True)
    x = np.fromfile(raw, dtype=np.float32)
    x = x * np.float32(0.3)
    x[1234] = np.float32(1e9)  # read as silence by both
    return x


def reference(x, bank):
    n = len(x)
    if n < WINDOW:
        x = np.concatenate([x, np.zeros(WINDOW - n, np.float32)])
        n = WINDOW
    clean = np.where(np.abs(x) < 65536.0, x, 0.0).astype(np.float64)
    blocks = n // (2 * HOP)
    gain = 1.0
    if blocks >= 1:
        rms = np.sqrt((clean[: blocks * 2 * HOP].reshape(blocks, 2 * HOP) ** 2).mean(axis=1))
        p = np.sort(rms)[int(np.float32(0.99) * np.float32(blocks - 1))]
        gain = 1.0 if p <= 1e-6 else 0.1 / p
    frames = n // HOP
    i = np.arange(WINDOW)
    hann = 0.5 - 0.5 * np.cos(2.0 * np.pi * i / (WINDOW - 1))
    padded = np.concatenate([np.zeros(WINDOW // 2), clean, np.zeros(WINDOW)])
    idx = np.arange(frames)[:, None] * HOP + i[None, :]
    windowed = padded[idx] * gain * hann
    power = np.abs(np.fft.rfft(windowed, n=FFT, axis=1)) ** 2
    energy = power @ bank.astype(np.float64)
    logmel = np.log(energy + 2.0 ** -24)
    mean = logmel.mean(axis=0)
    sd = logmel.std(axis=0, ddof=1 if frames > 1 else 0) + 1e-5
    return (logmel - mean) / sd, energy


SKIP = 77  # CTest's skip code: the speech tools are not installed


def main():
    if shutil.which("espeak-ng") is None or shutil.which("sox") is None:
        print("espeak-ng or sox missing (scripts/setup.sh --training installs them)")
        return SKIP
    dump = sys.argv[1]
    bank = mel_filterbank()
    with tempfile.TemporaryDirectory() as workdir:
        x = speech(workdir)
        for path in ("best", "portable"):
            if check(dump, path, bank, x, workdir) != 0:
                return 1
    return 0


def check(dump, path, bank, x, workdir):
    bank_path = os.path.join(workdir, "bank.f32")
    samples_path = os.path.join(workdir, "samples.f32")
    out_path = os.path.join(workdir, "out.f32")
    bank.tofile(bank_path)
    x.tofile(samples_path)
    subprocess.run([dump, str(MELS), str(FFT), str(WINDOW), str(HOP), bank_path, samples_path, out_path, path],
                   check=True)
    got = np.fromfile(out_path, dtype=np.float32)
    frames = int(got[0])
    features = got[1:1 + frames * MELS].reshape(frames, MELS).astype(np.float64)
    expected, energy = reference(x, bank)
    if features.shape != expected.shape:
        print(f"FAIL: {frames} frames, expected {expected.shape[0]}")
        return 1
    error = np.abs(features - expected).max()
    print(f"{path}: {len(x)} samples, {frames} frames, largest feature difference {error:.3g}")
    if not error <= TOLERANCE:
        worst = np.unravel_index(np.argmax(np.abs(features - expected)), features.shape)
        print(f"FAIL: difference above {TOLERANCE} at frame {worst[0]}, bin {worst[1]}")
        return 1

    # Speech-band energy: filters lying wholly within 250..3500 Hz.
    nonzero = bank != 0
    first = np.argmax(nonzero, axis=0)
    end = bank.shape[0] - np.argmax(nonzero[::-1], axis=0)
    inside = (first * 16000.0 / FFT >= 250.0) & (end * 16000.0 / FFT <= 3500.0)
    band = np.flatnonzero(inside)
    band_energy = energy[:, band[0]:band[-1] + 1].sum(axis=1)
    expected_db = 10.0 * np.log10(band_energy + 1e-30)
    got_db = got[1 + frames * MELS:1 + frames * MELS + frames].astype(np.float64)
    db_error = np.abs(got_db - expected_db)[band_energy > 1e-9].max()
    hi, lo = np.sort(expected_db)[[int(np.float32(0.99) * np.float32(frames - 1)),
                                   int(np.float32(0.1) * np.float32(frames - 1))]]
    range_error = abs(got[-1] - (hi - lo))
    print(f"{path}: largest energy difference {db_error:.3g} dB, dynamic range {got[-1]:.2f} dB")
    if not (db_error <= 1e-3 and range_error <= 1e-3):
        print("FAIL: frame energies or dynamic range differ")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
