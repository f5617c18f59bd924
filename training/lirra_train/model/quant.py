"""Block quantisation of weights and activations, as the engine computes it.

Weights: every row is cut into groups of 128 columns (zero-padded at the end).
Each group is rotated with the normalised Hadamard transform and stored as
codes into a codebook of reconstruction levels with one half-precision scale
per group. Codebook levels are Lloyd-Max points of a unit normal divided by
sqrt(128), so the natural group scale is the group's Euclidean norm; each
group's scale is then fitted to its own values (the engine only reads it).

Activations: groups of 128 values, rotated the same way, quantised to signed
8-bit integers with one scale per group (largest magnitude / 127).
"""
import math

import numpy as np
import torch

GROUP = 128
INV_127 = 0.007874016

# Lloyd-Max reconstruction points of the unit normal distribution.
_LLOYD_MAX = {
    2: [0.4528, 1.5104],
    3: [0.2451, 0.7560, 1.3439, 2.1520],
    4: [0.1284, 0.3881, 0.6568, 0.9424, 1.2562, 1.6181, 2.0690, 2.7326],
}
_CODE_OFFSET = {2: 0, 3: 4, 4: 12}


def _snap_to_int8_grid(levels: np.ndarray) -> np.ndarray:
    """Levels that the engine's 8-bit level tables reproduce exactly."""
    scale = np.float32(np.abs(levels).max()) / np.float32(127.0)
    snapped = np.round(levels / scale).astype(np.float32) * scale
    return snapped.astype(np.float32)


def make_codebook() -> np.ndarray:
    """The 28 codebook floats: 4 levels (2-bit), 8 (3-bit), 16 (4-bit), ascending."""
    parts = []
    for bits in (2, 3, 4):
        half = np.array(_LLOYD_MAX[bits], dtype=np.float64)
        levels = np.concatenate([-half[::-1], half]) / math.sqrt(GROUP)
        parts.append(_snap_to_int8_grid(levels.astype(np.float32)))
    return np.concatenate(parts).astype(np.float32)


CODEBOOK = make_codebook()


def code_bits(code: int) -> int:
    return 4 if code == 0 else code


def code_levels(code: int, codebook: np.ndarray = CODEBOOK) -> np.ndarray:
    bits = code_bits(code)
    if bits not in _CODE_OFFSET:
        raise ValueError(f"weight code {code} has no codebook levels")
    start = _CODE_OFFSET[bits]
    return codebook[start:start + (1 << bits)]


def level_tables(code: int, codebook: np.ndarray = CODEBOOK):
    """(8-bit levels, level scale) as the engine's loader derives them."""
    levels = code_levels(code, codebook).astype(np.float32)
    top = np.float32(np.abs(levels).max())
    scale = top / np.float32(127.0) if top > 0 else np.float32(1.0)
    q = levels / scale
    return (np.sign(q) * np.floor(np.abs(q) + 0.5)).astype(np.int32), np.float32(scale)


def hadamard_matrix(n: int = GROUP) -> torch.Tensor:
    """Normalised Walsh-Hadamard matrix in natural order (symmetric, own inverse)."""
    h = torch.ones(1, 1, dtype=torch.float64)
    while h.shape[0] < n:
        h = torch.cat([torch.cat([h, h], 1), torch.cat([h, -h], 1)], 0)
    return (h / math.sqrt(n)).float()


_HADAMARD = {}


def _hadamard(device, dtype) -> torch.Tensor:
    key = (device, dtype)
    if key not in _HADAMARD:
        _HADAMARD[key] = hadamard_matrix().to(device=device, dtype=dtype)
    return _HADAMARD[key]


def rotate_groups(x: torch.Tensor) -> torch.Tensor:
    """Normalised Hadamard transform of each 128-group of the last dimension,
    zero-padding the last group. Returns (..., groups, 128). It runs in x's own
    dtype even under bf16 autocast: the codes fitted to the rotated values, and the
    8-bit rounding of activations, must be the engine's."""
    cols = x.shape[-1]
    groups = (cols + GROUP - 1) // GROUP
    pad = groups * GROUP - cols
    if pad:
        x = torch.nn.functional.pad(x, (0, pad))
    g = x.reshape(*x.shape[:-1], groups, GROUP)
    with torch.autocast("cpu", enabled=False):
        return g @ _hadamard(x.device, x.dtype)


def unrotate_groups(g: torch.Tensor, cols: int) -> torch.Tensor:
    with torch.autocast("cpu", enabled=False):
        x = g @ _hadamard(g.device, g.dtype)
    return x.reshape(*g.shape[:-2], -1)[..., :cols]


def round_half_away(x: torch.Tensor) -> torch.Tensor:
    return torch.sign(x) * torch.floor(x.abs() + 0.5)


# Multiples of the group norm tried as the group scale, 1.0 first so that a tie keeps it.
_SCALE_FACTORS = torch.tensor([1.0, 0.80, 0.84, 0.88, 0.92, 0.96, 1.04, 1.08, 1.12, 1.16, 1.20])
# Bins of |value| / group norm (at most 1) in the table that ranks the factors.
_RANK_BINS = 4096
_RANK_TABLES = {}


def _nearest(g: torch.Tensor, s: torch.Tensor, levels: torch.Tensor) -> torch.Tensor:
    """Nearest-level codes of g / s (a tie goes to the lower level)."""
    return torch.bucketize(g / s, (levels[1:] + levels[:-1]) * 0.5)


def _rank_table(levels: torch.Tensor) -> torch.Tensor:
    """Squared error (bins, factors) of quantising |value| / norm at each bin's
    centre with scale norm x factor."""
    key = tuple(levels.tolist())
    if key not in _RANK_TABLES:
        u = (torch.arange(_RANK_BINS, dtype=torch.float64) + 0.5) / _RANK_BINS
        f = _SCALE_FACTORS.double()
        lv = levels.double()
        x = u[:, None] / f[None, :]
        q = lv[(x[..., None] - lv).abs().argmin(-1)] * f[None, :]
        _RANK_TABLES[key] = ((q - u[:, None]) ** 2).float()
    return _RANK_TABLES[key]


def fit_codes(g: torch.Tensor, levels: torch.Tensor):
    """Codes (..., 128) and half-precision-exact float scales (..., 1) of rotated
    groups g (..., 128). The scale is the multiple of the group norm with the
    least squared error (ranked on a fine table of |value| / norm), rounded to
    half precision; a zero group (or one whose scale underflows half precision)
    keeps scale 0."""
    g = g.detach().float()
    norm = g.norm(dim=-1, keepdim=True)
    live = norm > 0
    safe = torch.where(live, norm, torch.ones_like(norm))
    bins = (g.abs() / safe * _RANK_BINS).long().clamp_(max=_RANK_BINS - 1)
    table = _rank_table(levels.cpu()).to(g.device)
    errors = table[bins].sum(-2)
    factor = _SCALE_FACTORS.to(g.device)[errors.argmin(-1, keepdim=True)]
    s = torch.where(live, (safe * factor).half().float(), torch.zeros_like(norm))
    codes = _nearest(g, torch.where(s > 0, s, torch.ones_like(s)), levels)
    return codes, s


def weight_fit(w: torch.Tensor, code: int = 4, codebook: np.ndarray = CODEBOOK):
    """fit_codes of a matrix's rotated groups: what fake_quant_weight's `fit` takes."""
    levels = torch.from_numpy(code_levels(code, codebook).astype(np.float32)).to(w.device)
    return fit_codes(rotate_groups(w.detach().float()), levels)


def quantize_weight(w: torch.Tensor, code: int = 4, codebook: np.ndarray = CODEBOOK):
    """Codes (rows, groups, 128) int64 and half scales (rows, groups) of a float
    matrix (rows, cols)."""
    codes, scales = weight_fit(w, code, codebook)
    return codes, scales.squeeze(-1).half()


def dequantize_weight(codes: torch.Tensor, scales: torch.Tensor, cols: int, code: int = 4,
                      codebook: np.ndarray = CODEBOOK) -> torch.Tensor:
    levels = torch.from_numpy(code_levels(code, codebook).astype(np.float32))
    g = levels[codes] * scales.float().unsqueeze(-1)
    return unrotate_groups(g, cols)


def fake_quant_weight(w: torch.Tensor, code: int = 4, fit=None) -> torch.Tensor:
    """The weight the engine will use, with a straight-through gradient. `fit`
    is the (codes, scales) of fit_codes for these weights when already known."""
    rows, cols = w.shape
    g = rotate_groups(w.float())
    levels = torch.from_numpy(code_levels(code).astype(np.float32)).to(w.device)
    codes, s = fit if fit is not None else weight_fit(w, code)
    q = levels[codes] * s
    g_q = g + (q - g).detach()
    return unrotate_groups(g_q, cols).to(w.dtype)


def quantize_rotated_activation(g: torch.Tensor) -> torch.Tensor:
    """8-bit values (dequantised) of rotated activation groups g (..., 128)."""
    g = g.detach()
    m = g.abs().amax(-1, keepdim=True)
    scale = torch.where(m > 0, m * INV_127, torch.ones_like(m))
    return torch.clamp(round_half_away(g / scale), -127, 127) * scale


def fake_quant_activation(x: torch.Tensor) -> torch.Tensor:
    """8-bit per-group activation quantisation after rotation (straight-through)."""
    cols = x.shape[-1]
    g = rotate_groups(x.float())
    q = quantize_rotated_activation(g)
    g_q = g + (q - g).detach()
    return unrotate_groups(g_q, cols).to(x.dtype)


class _RotatedProduct(torch.autograd.Function):
    """x @ W^T with both operands in the engine's codes, computed in the rotated
    domain: the normalised Hadamard transform is orthogonal, so the product of
    the rotated codes equals the product of the dequantised matrices when the
    columns fill whole groups. Gradients are straight-through, as in
    fake_quant_activation and fake_quant_weight, but no rotation is undone
    on the way forward and none is differentiated on the way back.

    The activations are rotated and quantised in float32 always; under bf16 autocast
    the two products (forward and back) run in bf16, as autocast would run F.linear."""

    @staticmethod
    def forward(ctx, x, weight, rotated_weight, weight_values):
        dtype = torch.bfloat16 if torch.is_autocast_cpu_enabled() else torch.float32
        with torch.autocast("cpu", enabled=False):
            cols = x.shape[-1]
            flat = x.reshape(-1, cols).float()
            q = quantize_rotated_activation(rotate_groups(flat)).reshape(-1, cols).to(dtype)
            out = q @ rotated_weight.to(dtype).t()
        ctx.save_for_backward(q, weight_values)
        ctx.x_dtype = x.dtype
        return out.reshape(*x.shape[:-1], rotated_weight.shape[0])

    @staticmethod
    def backward(ctx, grad):
        q, weight_values = ctx.saved_tensors
        rows, cols = weight_values.shape
        flat = grad.reshape(-1, rows).to(q.dtype)
        grad_x = grad_w = None
        if ctx.needs_input_grad[0]:
            grad_x = (flat @ weight_values.to(q.dtype)).reshape(*grad.shape[:-1], cols).to(ctx.x_dtype)
        if ctx.needs_input_grad[1]:
            grad_w = unrotate_groups((flat.t() @ q).float().reshape(rows, cols // GROUP, GROUP), cols)
        return grad_x, grad_w, None, None


def rotated_product(x: torch.Tensor, weight: torch.Tensor, rotated_weight: torch.Tensor,
                    weight_values: torch.Tensor) -> torch.Tensor:
    """What F.linear(fake_quant_activation(x), fake_quant_weight(weight)) computes, for
    a weight whose columns are a multiple of 128, given its rotated codes
    (levels x scales, rows x cols) and their dequantised matrix. Under bf16 autocast
    the result is bf16, as F.linear's would be; otherwise it has x's dtype."""
    y = _RotatedProduct.apply(x, weight, rotated_weight, weight_values)
    return y if torch.is_autocast_cpu_enabled() else y.to(x.dtype)


def pack_codes(codes: np.ndarray, bits: int) -> np.ndarray:
    """Pack (..., 128) codes least-significant-bit first: code e of a group
    occupies bits e*bits ... e*bits + bits - 1 of the group's bytes."""
    codes = np.asarray(codes, dtype=np.uint8)
    stream = (codes[..., None] >> np.arange(bits, dtype=np.uint8)) & 1
    stream = stream.reshape(*codes.shape[:-1], GROUP * bits)
    return np.packbits(stream, axis=-1, bitorder="little")


def unpack_codes(packed: np.ndarray, bits: int) -> np.ndarray:
    stream = np.unpackbits(np.asarray(packed, dtype=np.uint8), axis=-1, bitorder="little")
    stream = stream.reshape(*packed.shape[:-1], GROUP, bits).astype(np.int64)
    return (stream << np.arange(bits, dtype=np.int64)).sum(-1)
