"""Feature masking for training: bands of mel bins and spans of frames set to the
clip's mean (zero after the front end's per-bin normalisation), drawn afresh each
time a clip is batched, so the network learns to read speech through the gaps that
noise and rooms leave, from what surrounds them."""
import numpy as np
import torch

FREQ_MASKS = 2
FREQ_WIDTH = 15          # at most this many of the mel bins per band
FRAMES_PER_TIME_MASK = 500   # one span per 5 s of audio, at least one
TIME_WIDTH = 40          # at most 0.4 s per span
TIME_SHARE = 0.05        # ... and at most this share of the clip's frames


def mask_features(feats: torch.Tensor, rng: np.random.Generator) -> torch.Tensor:
    """feats (frames, bins), normalised per bin; returns a masked copy."""
    out = feats.clone()
    frames, bins = out.shape
    for _ in range(FREQ_MASKS):
        width = int(rng.integers(0, min(FREQ_WIDTH, bins) + 1))
        start = int(rng.integers(0, bins - width + 1))
        out[:, start:start + width] = 0.0
    widest = min(TIME_WIDTH, int(TIME_SHARE * frames))
    for _ in range(max(1, frames // FRAMES_PER_TIME_MASK)):
        width = int(rng.integers(0, widest + 1))
        start = int(rng.integers(0, frames - width + 1))
        out[start:start + width, :] = 0.0
    return out
