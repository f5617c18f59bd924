"""The engine's own arithmetic, for the reference's engine-numerics mode.

Without gradients these compute what the engine's portable kernels compute, step for
step where the order is fixed (8-bit rounding by lroundf, Hadamard rotations by
butterflies, integer dot products, the float order of every scale): what remains is
summation order and the last bit of the library's exponential and sine. With gradients
(quantisation-aware training) each rounding is straight-through.
"""
import math
from typing import NamedTuple

import numpy as np
import torch

from .quant import GROUP

INV_127 = torch.tensor(0.007874016, dtype=torch.float32)
INV_ROOT_GROUP = torch.tensor(0.08838834764831845, dtype=torch.float32)
# 8-bit n-gram value rows carry one scale per this many values.
VALUE_BLOCK = 32


def exp(x: torch.Tensor) -> torch.Tensor:
    """Single-precision e^x rounded from double, as the C library's expf gives it."""
    return torch.exp(x.double()).float()


def sigmoid(x: torch.Tensor) -> torch.Tensor:
    return 1.0 / (1.0 + exp(-x))


def silu(x: torch.Tensor) -> torch.Tensor:
    return x / (1.0 + exp(-x))


def gate(x: torch.Tensor, g: torch.Tensor) -> torch.Tensor:
    """x scaled by the logistic function of g, as the engine's sigmoid gate divides."""
    return x / (1.0 + exp(-g))


def round_away(y: torch.Tensor) -> torch.Tensor:
    """lroundf: to nearest, halves away from zero (exact, unlike floor(|y| + 0.5))."""
    t = torch.trunc(y)
    return t + torch.sign(y) * ((y - t).abs() >= 0.5).to(y.dtype)


def quantize8(x: torch.Tensor, divide: bool = False):
    """8-bit values and scales (keeping the last dimension as 1) of the vectors along the
    last dimension: scale = largest magnitude x 0.007874016 (largest / 127 with `divide`,
    as the load step quantises rows), 1 for a zero vector."""
    x = x.float()
    largest = x.abs().amax(-1, keepdim=True)
    scale = largest / 127.0 if divide else largest * INV_127
    scale = torch.where(largest > 0, scale, torch.ones_like(scale))
    return torch.clamp(round_away(x / scale), -127, 127), scale


def fake8(x: torch.Tensor, divide: bool = False) -> torch.Tensor:
    """The dequantised 8-bit vectors of x with a straight-through gradient."""
    with torch.no_grad():
        q, s = quantize8(x, divide)
    return x + (q * s - x).detach()


def butterflies(x: torch.Tensor) -> torch.Tensor:
    """Unnormalised Walsh-Hadamard transform of the last dimension (a power of two),
    span 1 first, each butterfly one addition and one subtraction."""
    n = x.shape[-1]
    lead = x.shape[:-1]
    h = 1
    while h < n:
        v = x.reshape(*lead, n // (2 * h), 2, h)
        a, b = v[..., 0, :], v[..., 1, :]
        x = torch.stack([a + b, a - b], -2).reshape(*lead, n)
        h *= 2
    return x


def rotate_groups(x: torch.Tensor) -> torch.Tensor:
    """(..., groups, 128): each 128-group of the last dimension (zero-padded) by butterflies,
    then x 1/sqrt(128)."""
    cols = x.shape[-1]
    groups = (cols + GROUP - 1) // GROUP
    if groups * GROUP != cols:
        x = torch.nn.functional.pad(x, (0, groups * GROUP - cols))
    return butterflies(x.reshape(*x.shape[:-1], groups, GROUP)) * INV_ROOT_GROUP


def dequantize_rows(float_levels: torch.Tensor, codes: torch.Tensor, scales: torch.Tensor, cols: int) -> torch.Tensor:
    """The engine's row dequantisation: level x group scale, butterflies, x 1/sqrt(128)."""
    g = butterflies(float_levels[codes] * scales.unsqueeze(-1)) * INV_ROOT_GROUP
    return g.reshape(*g.shape[:-2], -1)[..., :cols]


def linear(x: torch.Tensor, levels8: torch.Tensor, scales: torch.Tensor, level_scale: torch.Tensor) -> torch.Tensor:
    """The engine's quantised product of x (..., K) with a matrix of 8-bit code levels
    (N, groups, 128) and float group scales (N, groups): per group the exact integer dot
    of the rotated 8-bit activations with the levels, times (weight scale x activation
    scale), summed over the groups in order, times the level scale. The integer dots are
    exact in single precision (|sum| < 2^24)."""
    lead = x.shape[:-1]
    q, sx = quantize8(rotate_groups(x.float()))
    q = q.reshape(-1, *q.shape[-2:])
    sx = sx.reshape(q.shape[0], -1)
    dots = torch.bmm(q.transpose(0, 1), levels8.permute(1, 2, 0))  # (groups, R, N)
    acc = torch.zeros(dots.shape[1:], dtype=torch.float32)
    for g in range(dots.shape[0]):
        acc = acc + dots[g] * (scales[:, g][None, :] * sx[:, g][:, None])
    return (acc * level_scale).reshape(*lead, levels8.shape[0])


class Rows8(NamedTuple):
    """Cached 8-bit rows (values as floats) with one scale per row (last dimension 1)."""
    values: torch.Tensor
    scales: torch.Tensor

    @property
    def shape(self):
        return self.values.shape

    def expand(self, *shape):
        return Rows8(self.values.expand(*shape), self.scales.expand(*shape[:-1], 1))

    @staticmethod
    def of(x: torch.Tensor) -> "Rows8":
        return Rows8(*quantize8(x))


def attention_scale(head_dim: int) -> float:
    return float(np.float32(1.0) / np.sqrt(np.float32(head_dim)))


def attend(q, k, v, mask, scale):
    """The engine's attention of q (B, Tq, H, dk) over cached keys k (B, Tk, Hk, dk) and
    values v (B, Tk, Hk, dv), floats or Rows8: every key and value row (one position, one
    head) stored at 8 bits with its own scale, each query row quantised to 8 bits; scores
    (integer dot x key scale) x (query scale x scale), softmax weights e^(s - max) / Z,
    output sum of (weight / Z x value scale) x 8-bit value. mask (B|1, Tq, Tk) keeps.
    Returns the output and the probabilities. With gradients: 8-bit rounding
    straight-through around a float attention."""
    heads, kv = q.shape[2], k.shape[2]
    if torch.is_grad_enabled():
        q, k, v = (fake8(t) if not isinstance(t, Rows8) else t.values * t.scales for t in (q, k, v))
        if kv != heads:
            k = k.repeat_interleave(heads // kv, dim=2)
            v = v.repeat_interleave(heads // kv, dim=2)
        s = torch.einsum("bqhd,bkhd->bhqk", q, k).float() * scale
        p = torch.softmax(s.masked_fill(~mask[:, None], -1e9), -1)
        return torch.einsum("bhqk,bkhd->bqhd", p, v), p
    q8, qs = quantize8(q)
    k, v = (t if isinstance(t, Rows8) else Rows8.of(t) for t in (k, v))
    k8, ks, v8, vs = k.values, k.scales, v.values, v.scales
    if kv != heads:
        k8, ks, v8, vs = (t.repeat_interleave(heads // kv, dim=2) for t in (k8, ks, v8, vs))
    dots = torch.einsum("bqhd,bkhd->bhqk", q8, k8)
    key_scales = ks.squeeze(-1).transpose(1, 2)[:, :, None, :]   # (B, H, 1, Tk)
    score_scales = (qs.squeeze(-1) * np.float32(scale)).transpose(1, 2)[..., None]  # (B, H, Tq, 1)
    s = (dots * key_scales) * score_scales
    s = s.masked_fill(~mask[:, None], -math.inf)
    e = exp(s - s.amax(-1, keepdim=True))
    total = e.sum(-1, keepdim=True)
    w = e / total * vs.squeeze(-1).transpose(1, 2)[:, :, None, :]
    return torch.einsum("bhqk,bkhd->bqhd", w, v8), e / total


def store_value_rows(val: torch.Tensor) -> torch.Tensor:
    """n-gram value rows (..., d) as the decoder stores them: 8 bits with one scale per
    32 values, read back dequantised (straight-through with gradients)."""
    shape = val.shape
    blocks = val.reshape(*shape[:-1], shape[-1] // VALUE_BLOCK, VALUE_BLOCK)
    if torch.is_grad_enabled():
        return fake8(blocks).reshape(shape)
    q, s = quantize8(blocks)
    return (q * s).reshape(shape)


def rotary_frequencies(dim: int, base: float) -> torch.Tensor:
    """base^(-2i/dim) in single precision, as the engine's powf computes it."""
    i = np.arange(dim // 2, dtype=np.float32)
    return torch.from_numpy(np.power(np.float32(base), np.float32(-2.0) * i / np.float32(dim)).astype(np.float32))


def _cos_sin(angle: torch.Tensor):
    a = angle.double()
    return torch.cos(a).float(), torch.sin(a).float()


def rotary_direct(inv: torch.Tensor, positions: int):
    """Rows of positions 0 ... positions - 1 by sine and cosine of (float) p x inv."""
    return _cos_sin(torch.arange(positions, dtype=torch.float32)[:, None] * inv[None, :])


def rotary_stepped(inv: torch.Tensor, positions: int):
    """Rows as one decoding step after another fills them: position 0 directly, each next
    one from the row before by angle addition with cos and sin of the frequencies."""
    cs, sn = _cos_sin(inv)
    cos = torch.empty(positions, inv.shape[0])
    sin = torch.empty(positions, inv.shape[0])
    c, s = torch.ones_like(inv), torch.zeros_like(inv)
    for p in range(positions):
        if p:
            c, s = c * cs - s * sn, s * cs + c * sn
        cos[p], sin[p] = c, s
    return cos, sin


def cross_position_code(t: int, d: int, gain: torch.Tensor) -> torch.Tensor:
    """sigma(gain) x the sinusoidal position code, in single precision as the engine adds it."""
    half = d // 2
    step = np.float32(np.log(np.float32(10000.0))) / np.float32(max(half - 1, 1))
    omega = exp(-torch.arange(half, dtype=torch.float32) * torch.tensor(step))
    angle = torch.arange(t, dtype=torch.float32)[:, None] * omega[None, :]
    c, s = _cos_sin(angle)
    return sigmoid(gain.float()) * torch.cat([s, c], -1)


def sinkhorn(logits: torch.Tensor, iterations: int = 20) -> torch.Tensor:
    """The engine's Sinkhorn normalisation of (..., m, m) logits: for m = 4 in the
    exponential domain in double precision from e^(M - row max); otherwise in the log
    domain in single precision."""
    m = logits.shape[-1]
    x = logits.float()
    if m == 4:
        p = torch.exp((x - x.amax(-1, keepdim=True)).double())
        for _ in range(iterations):
            p = p / p.sum(-1, keepdim=True)
            p = p / p.sum(-2, keepdim=True)
        return p.float()
    for _ in range(iterations):
        for dim in (-1, -2):
            largest = torch.clamp(x.amax(dim, keepdim=True), min=-1e30)
            x = x - (largest + torch.log(exp(x - largest).sum(dim, keepdim=True)))
    return exp(x)
