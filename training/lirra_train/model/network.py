"""Reference Lirra network in PyTorch.

Training runs whole sequences at once (encoder over all frames, decoder
teacher-forced with a causal mask); the computation per position is the one
the engine performs step by step. Norms and the residual streams stay in
float32; matrix products may run under bfloat16 autocast.
"""
import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

from . import engine_numerics as en
from .config import ModelConfig
from .quant import GROUP, code_levels, fake_quant_activation, fake_quant_weight, level_tables, rotated_product, \
    unrotate_groups, weight_fit

EPS = 1e-6


def rms_scale(x: torch.Tensor) -> torch.Tensor:
    x = x.float()
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + EPS)


def rms_norm(x: torch.Tensor, w: torch.Tensor) -> torch.Tensor:
    return rms_scale(x) * (1.0 + w.float())


def sinkhorn(logits: torch.Tensor, iterations: int = 20) -> torch.Tensor:
    """Alternate row and column normalisation of exp(logits), rows first."""
    x = logits.float()
    p = torch.exp(x - x.amax(-1, keepdim=True))
    for _ in range(iterations):
        p = p / p.sum(-1, keepdim=True)
        p = p / p.sum(-2, keepdim=True)
    return p


class _PermuteColumns(torch.autograd.Function):
    """out[:, j] = x[:, perm[j]] for a true permutation; the backward pass is a
    gather with the inverse permutation instead of a scatter-add."""

    # gather with a broadcast index: index_select along columns is 3x slower on CPU
    @staticmethod
    def forward(ctx, x, perm, inverse):
        ctx.save_for_backward(inverse)
        return torch.gather(x, 1, perm.expand(x.shape[0], -1))

    @staticmethod
    def backward(ctx, grad):
        (inverse,) = ctx.saved_tensors
        return torch.gather(grad, 1, inverse.expand(grad.shape[0], -1)), None, None


def permute_columns(x, perm, inverse):
    return _PermuteColumns.apply(x, perm, inverse)


class QLinear(nn.Module):
    """A block-quantised matrix (rows = outputs). With `qat` set, the forward
    pass uses the weights and 8-bit activations the engine will use; with
    `engine_numerics` as well, and without gradients, the product is the engine's
    own integer arithmetic and rows are dequantised as the engine does."""

    def __init__(self, rows: int, cols: int, std: float = None):
        super().__init__()
        self.weight = nn.Parameter(torch.randn(rows, cols) * (std if std is not None else cols ** -0.5))
        self.qat = False
        self.engine_numerics = False
        self.code = 4
        self._engine = (None, None, None)
        self._fit = (None, None)
        self._cached = None
        self._cached_rotated = None

    def quantized_weight(self):
        """The engine's weight. Codes and scales are refitted only when the
        weights change (once an optimiser step), not on every forward pass."""
        self._refit()
        if self.training or torch.is_grad_enabled():
            return fake_quant_weight(self.weight, self.code, self._fit[1])
        return self._dequantized()

    def _dequantized(self):
        self._refit()
        if self.engine_numerics:
            return self.engine_tables()[1]
        if self._cached is None:
            self._cached = fake_quant_weight(self.weight.detach(), self.code, self._fit[1])
        return self._cached

    def engine_tables(self):
        """(8-bit code levels (rows, groups, 128) as floats, the matrix dequantised by the
        engine's butterflies, group scales (rows, groups), level scale) of the current codes."""
        self._refit()
        if self._engine[0] != self._fit[0]:
            codes, s = self._fit[1]
            levels8, level_scale = level_tables(self.code)
            float_levels = torch.from_numpy(code_levels(self.code).astype(np.float32))
            scales = s.squeeze(-1)
            self._engine = (self._fit[0], (torch.from_numpy(levels8.astype(np.float32))[codes],
                                           en.dequantize_rows(float_levels, codes, scales, self.weight.shape[1]),
                                           scales, torch.tensor(level_scale)), {})
        return self._engine[1]

    def engine_cache(self) -> dict:
        """A dictionary for values derived from the current codes (emptied when they change)."""
        self.engine_tables()
        return self._engine[2]

    def quantized_rows(self, rows):
        """`quantized_weight()[rows]` (without `qat`: the plain weights' rows), the whole
        matrix dequantised once per change of its weights: for a large table read a few
        rows at a time, whose straight-through gradient reaches only the rows read."""
        if not self.qat:
            return self.weight[rows]
        if not (self.training or torch.is_grad_enabled()):
            return self._dequantized()[rows]
        picked = self.weight[rows]
        return picked + (self._dequantized()[rows] - picked).detach()

    def _weights_key(self):
        return self.weight._version, self.weight.data_ptr(), self.code

    def _refit(self):
        key = self._weights_key()
        if self._fit[0] != key:
            self._fit = (key, weight_fit(self.weight, self.code))
            self._cached = None

    def keep_codes(self, codes: torch.Tensor, scales: torch.Tensor, code: int):
        """Takes codes (rows, groups, 128) and half-precision scales (rows, groups) as
        the fit of the current weights (an archive's), kept until the weights change:
        a fresh fit of their dequantised values would pick other group scales."""
        self.code = code
        self._fit = (self._weights_key(), (codes.long(), scales.float().unsqueeze(-1)))
        self._cached = None
        self._cached_rotated = None

    def codes(self):
        """(codes (rows, groups, 128), half scales (rows, groups)) of the current weights."""
        self._refit()
        codes, s = self._fit[1]
        return codes, s.squeeze(-1).half()

    def rotated_codes(self):
        """(rotated codes as levels x scales, their dequantised matrix), both detached,
        for a weight whose columns fill whole groups; refitted with the codes."""
        self._refit()
        if self._cached_rotated is None or self._cached_rotated[0] != self._fit[0]:
            codes, s = self._fit[1]
            levels = torch.from_numpy(code_levels(self.code).astype(np.float32)).to(codes.device)
            rows, cols = self.weight.shape
            g = levels[codes] * s
            self._cached_rotated = (self._fit[0], g.reshape(rows, cols), unrotate_groups(g, cols))
        return self._cached_rotated[1], self._cached_rotated[2]

    def _rotated_training(self) -> bool:
        return self.qat and torch.is_grad_enabled() and self.weight.shape[1] % GROUP == 0

    @staticmethod
    def shared(x, layers):
        """Each layer applied to the same input x; in training with simulated codes,
        x is rotated and quantised once for all of them, as the engine does."""
        if len(layers) < 2 or not all(layer._rotated_training() for layer in layers):
            return [layer(x) for layer in layers]
        codes = [layer.rotated_codes() for layer in layers]
        y = rotated_product(x, torch.cat([layer.weight for layer in layers]), torch.cat([c[0] for c in codes]),
                            torch.cat([c[1] for c in codes]))
        return y.split([layer.weight.shape[0] for layer in layers], -1)

    def forward(self, x):
        w = self.weight
        if self.qat and self.engine_numerics and not torch.is_grad_enabled():
            levels8, _, scales, level_scale = self.engine_tables()
            return en.linear(x, levels8, scales, level_scale)
        if self._rotated_training():
            # Training: the same values and gradients, for a fraction of the transforms.
            return rotated_product(x, w, *self.rotated_codes())
        if self.qat:
            w = self.quantized_weight()
            x = fake_quant_activation(x)
        return F.linear(x, w.to(x.dtype) if not torch.is_autocast_cpu_enabled() else w)


def _param(*shape, value=0.0):
    return nn.Parameter(torch.full(shape, float(value)))


def _engine_exact(module) -> bool:
    """Whether a module computes with the engine's own rounding (no gradients wanted)."""
    return module.engine_numerics and not torch.is_grad_enabled()


def _silu(module, x):
    return en.silu(x) if _engine_exact(module) else F.silu(x)


def _sigmoid(module, x):
    return en.sigmoid(x) if _engine_exact(module) else torch.sigmoid(x)


def _gate(module, x, g):
    return en.gate(x, g) if _engine_exact(module) else x * torch.sigmoid(g)


def stream_mean(module, x):
    """The mean of the streams (..., m, d): in the engine, their sum in order times 1/m."""
    if not module.engine_numerics:
        return x.mean(-2)
    y = x[..., 0, :]
    for i in range(1, x.shape[-2]):
        y = y + x[..., i, :]
    return y * (np.float32(1.0) / np.float32(x.shape[-2]))


class Rotary:
    def __init__(self, dim: int, base: float):
        self.dim = dim
        self.base = base
        self.inv = torch.tensor([base ** (-2.0 * i / dim) for i in range(dim // 2)], dtype=torch.float32)
        self.engine_numerics = False
        self._stepped = (torch.empty(0, dim // 2), torch.empty(0, dim // 2))

    def tables(self, positions: int, stepped: bool = False):
        """cos and sin rows (positions, dim/2). With engine numerics: the engine's frequencies,
        and with `stepped` the rows as decoding fills them one position after another."""
        if self.engine_numerics:
            inv = en.rotary_frequencies(self.dim, self.base)
            if not stepped:
                return en.rotary_direct(inv, positions)
            if self._stepped[0].shape[0] < positions:
                self._stepped = en.rotary_stepped(inv, positions)
            return self._stepped[0][:positions], self._stepped[1][:positions]
        ang = torch.arange(positions, dtype=torch.float32)[:, None] * self.inv[None, :]
        return torch.cos(ang), torch.sin(ang)

    @staticmethod
    def rotate(x, cos, sin):
        """x (..., T, heads, d); cos/sin (T, d/2)."""
        h = x.shape[-1] // 2
        a, b = x[..., :h], x[..., h:]
        c, s = cos[:, None, :], sin[:, None, :]
        return torch.cat([a * c - b * s, a * s + b * c], -1)


class KeyValueCache:
    """One decoder layer's self-attention keys and values of the positions
    decoded so far, one row per hypothesis, trimmed to the layer's window."""

    def __init__(self, window: int, k=None, v=None):
        self.window, self.k, self.v = window, k, v

    def extend(self, k, v):
        """Appends one position; returns every key and value it attends to and its mask."""
        self.k = k if self.k is None else torch.cat([self.k, k], 1)[:, -self.window:]
        self.v = v if self.v is None else torch.cat([self.v, v], 1)[:, -self.window:]
        return self.k, self.v, torch.ones(1, 1, self.k.shape[1], dtype=torch.bool)

    def select(self, rows):
        """The cache of the hypotheses continued in the given rows."""
        if self.k is None:
            return KeyValueCache(self.window)
        return KeyValueCache(self.window, self.k[rows], self.v[rows])


def attend(q, k, v, mask, scale):
    """q (B, Tq, H, dk), k (B, Tk, Hk, dk), v (B, Tk, Hk, dv); mask (B|1, Tq, Tk) bool keep."""
    heads, kv = q.shape[2], k.shape[2]
    if kv != heads:
        k = k.repeat_interleave(heads // kv, dim=2)
        v = v.repeat_interleave(heads // kv, dim=2)
    s = torch.einsum("bqhd,bkhd->bhqk", q, k).float() * scale
    s = s.masked_fill(~mask[:, None], -1e9)
    p = torch.softmax(s, -1)
    return torch.einsum("bhqk,bkhd->bqhd", p.to(v.dtype), v), p


class StreamMixing(nn.Module):
    """Multi-stream residual: input-dependent read weights, per-stream write
    gains and Sinkhorn-normalised mixing of the old streams."""

    def __init__(self, m: int, d: int):
        super().__init__()
        self.m = m
        self.alpha_pre = _param(1, value=0.01)
        self.alpha_post = _param(1, value=0.01)
        self.alpha_res = _param(1, value=0.01)
        self.bias_pre = _param(m)
        self.bias_post = _param(m)
        self.bias_res = nn.Parameter(torch.eye(m) * 4.0)
        self.proj_pre = QLinear(m, m * d, std=0.02)
        self.proj_post = QLinear(m, m * d, std=0.02)
        self.proj_res = QLinear(m * m, m * d, std=0.02)
        self.engine_numerics = False

    def _offsets(self, own, hi, lo, device):
        b = torch.full((self.m,), lo, device=device)
        b[own] = hi
        return b

    @staticmethod
    def _rows8(proj: QLinear):
        """The 8-bit rows (as floats) and row scales the engine's load step makes of a
        projection: each row dequantised, then quantised with largest magnitude / 127."""
        cache = proj.engine_cache()
        if "rows" not in cache:
            with torch.no_grad():
                cache["rows"] = en.quantize8(proj.engine_tables()[1], divide=True)
        return cache["rows"]

    def _engine_logits(self, proj: QLinear, code):
        """Projection logits of the 8-bit stream vector: (integer dot x vector scale) x row scale."""
        rows, row_scales = self._rows8(proj)
        if torch.is_grad_enabled():
            w = proj.quantized_weight()
            return F.linear(code, w + (rows * row_scales - w).detach())
        z, scale = code
        dots = (z.double() @ rows.double().t()).float()
        return dots * scale * row_scales.squeeze(-1)

    def _engine_gates(self, proj, code, alpha, bias, own, hi):
        offsets = self._offsets(own, hi, -4.0, bias.device) + bias.float()
        return en.sigmoid(self._engine_logits(proj, code) * alpha.float() + offsets)

    def read(self, x, own):
        """x (..., m, d) -> layer input (..., d) and the normalised stream vector."""
        if self.engine_numerics:
            return self._read_engine(x, own)
        v = rms_scale(x.flatten(-2))
        lp = self.proj_pre(v).float()
        w = torch.sigmoid(lp * self.alpha_pre + self._offsets(own, 4.0, -4.0, x.device) + self.bias_pre)
        return (w.unsqueeze(-2) @ x).squeeze(-2), v

    def _read_engine(self, x, own):
        """As the engine reads: the normalised vector at 8 bits with one scale for all m x d
        values against the 8-bit projection rows; the streams summed in order."""
        v = rms_scale(x.flatten(-2))
        code = en.fake8(v) if torch.is_grad_enabled() else en.quantize8(v)
        w = self._engine_gates(self.proj_pre, code, self.alpha_pre, self.bias_pre, own, 4.0)
        h = w[..., 0:1] * x[..., 0, :]
        for i in range(1, self.m):
            h = h + w[..., i:i + 1] * x[..., i, :]
        return h, code

    def _write_engine(self, x, code, own, delta):
        m = self.m
        g = 2.0 * self._engine_gates(self.proj_post, code, self.alpha_post, self.bias_post, own, 0.0)
        r = self._engine_logits(self.proj_res, code)
        p = en.sinkhorn(self.bias_res.float() + r.view(*r.shape[:-1], m, m) * self.alpha_res.float())
        delta = delta.float()
        out = []
        for i in range(m):
            acc = g[..., i:i + 1] * delta
            for j in range(m):
                acc = acc + p[..., i, j:j + 1] * x[..., j, :]
            out.append(acc)
        return torch.stack(out, -2)

    def write(self, x, v, own, delta):
        if self.engine_numerics:
            return self._write_engine(x, v, own, delta)
        m = self.m
        lq = self.proj_post(v).float()
        r = self.proj_res(v).float()
        g = 2.0 * torch.sigmoid(lq * self.alpha_post + self._offsets(own, 0.0, -4.0, x.device) + self.bias_post)
        mix = self.bias_res + r.view(*r.shape[:-1], m, m) * self.alpha_res
        p = sinkhorn(mix)
        return torch.baddbmm((p @ x).reshape(-1, m, x.shape[-1]), g.reshape(-1, m, 1),
                             delta.float().reshape(-1, 1, x.shape[-1])).reshape(x.shape)


class KronFeedForward(nn.Module):
    """Routed Kronecker-factored feed-forward block."""

    def __init__(self, cfg: ModelConfig, perm_up: torch.Tensor, perm_mid: torch.Tensor):
        super().__init__()
        d, s = cfg.width, cfg.ffn_size
        a, b = cfg.ffn_split
        self.d, self.s, self.a, self.b = d, s, a, b
        self.in_scale = _param(s, value=1.0)
        self.up_scale = _param(s, value=1.0)
        self.up_bias = _param(s)
        self.mid_scale = _param(s, value=1.0)
        self.out_scale = _param(s, value=1.0)
        gain = (s / d) ** 0.25
        for k in (1, 2, 3):
            setattr(self, f"k{k}_left", nn.Parameter(torch.randn(a, a) * a ** -0.5 * (gain if k == 1 else 1.0)))
            setattr(self, f"k{k}_right", nn.Parameter(torch.randn(b, b) * b ** -0.5 * (gain if k == 1 else 1.0)))
        self.router = nn.Parameter(torch.randn(d, 8) * 0.01)
        self.experts = _param(8, s)
        self.perm_up = perm_up
        self.perm_mid = perm_mid
        self.engine_numerics = False

    def _kron(self, x, left, right):
        """x viewed as (A, B) per row: left^T X right."""
        n = x.shape[0]
        y = (x.reshape(n * self.a, self.b) @ right).reshape(n, self.a, self.b)
        return torch.einsum("ij,nib->njb", left, y).reshape(n, self.s)

    def forward(self, x):
        shape = x.shape
        x = x.float().reshape(-1, self.d)
        p = torch.softmax(x @ self.router.to(x.dtype), -1).float()
        y = F.pad(x * self.in_scale[:self.d], (0, self.s - self.d))
        t = self._kron(y, self.k1_left, self.k1_right)
        t = permute_columns(t, self.perm_up, torch.argsort(self.perm_up))
        if self.engine_numerics:
            # the engine's order: mix = 1 + p.experts, then mix x up_scale x t + up_bias
            a = (1.0 + p @ self.experts) * self.up_scale * t + self.up_bias
            a = en.silu(a) if not torch.is_grad_enabled() else F.silu(a)
        else:
            mix_up = torch.addmm(self.up_scale, p, self.experts * self.up_scale)  # (1 + p.experts) * up_scale
            a = F.silu(torch.addcmul(self.up_bias, mix_up, t))
        u = self._kron(a, self.k2_left, self.k2_right)
        b = permute_columns(u, self.perm_mid, torch.argsort(self.perm_mid)) * self.mid_scale
        v = self._kron(b, self.k3_left, self.k3_right)
        return (v[:, :self.d].float() * self.out_scale[:self.d]).reshape(shape)


class SelfAttention(nn.Module):
    def __init__(self, cfg: ModelConfig, short_conv: int = 0):
        super().__init__()
        d, h, hk, dk, dv = cfg.width, cfg.heads, cfg.kv_heads, cfg.head_dim, cfg.value_dim
        self.h, self.hk, self.dk, self.dv = h, hk, dk, dv
        self.wq = QLinear(h * dk, d)
        self.wk = QLinear(hk * dk, d)
        self.wv = QLinear(hk * dv, d)
        self.short_conv = short_conv
        if short_conv:
            for name, width in (("conv_q", h * dk), ("conv_k", hk * dk), ("conv_v", hk * dv)):
                w = torch.zeros(3, width)
                w[0] = 1.0
                setattr(self, name, nn.Parameter(w))
        self.q_norm = _param(dk)
        self.k_norm = _param(dk)
        self.wg = QLinear(h * dv, d)
        self.wo = QLinear(d, h * dv)
        self.engine_numerics = False

    @staticmethod
    def _causal_conv(x, w):
        """x (B, T, C): y_p = w0 x_p + w1 x_{p-1} + w2 x_{p-2}."""
        y = x * w[0]
        y = y + F.pad(x, (0, 0, 1, 0))[:, :-1] * w[1]
        y = y + F.pad(x, (0, 0, 2, 0))[:, :-2] * w[2]
        return y

    def forward(self, a, rope, mask, past: KeyValueCache = None):
        """With `past`, `a` holds one new position (rope: that position's tables)
        that attends to the cached ones, and the cache grows by it."""
        bsz, t, _ = a.shape
        q, k, v, g = QLinear.shared(a, [self.wq, self.wk, self.wv, self.wg])
        if self.short_conv:
            if past is not None:
                raise NotImplementedError("cached decoding with the short convolution")
            q = self._causal_conv(q.float(), self.conv_q)
            k = self._causal_conv(k.float(), self.conv_k)
            v = self._causal_conv(v.float(), self.conv_v)
        q = rms_norm(q.view(bsz, t, self.h, self.dk), self.q_norm)
        k = rms_norm(k.view(bsz, t, self.hk, self.dk), self.k_norm)
        cos, sin = rope
        q = Rotary.rotate(q, cos[:t], sin[:t])
        k = Rotary.rotate(k, cos[:t], sin[:t])
        v = v.view(bsz, t, self.hk, self.dv).float()
        if past is not None:
            k, v, mask = past.extend(k, v)
        if self.engine_numerics:
            o, _ = en.attend(q, k, v, mask, en.attention_scale(self.dk))
        else:
            o, _ = attend(q, k, v, mask, self.dk ** -0.5)
        o = _gate(self, o.reshape(bsz, t, self.h * self.dv), g.float())
        return self.wo(o)


class EncoderLayer(nn.Module):
    def __init__(self, cfg: ModelConfig, perm_up, perm_mid):
        super().__init__()
        d = cfg.width
        for name in ("ffn1_norm", "attn_norm", "attn_post_norm", "conv_norm", "conv_mid_norm", "ffn2_norm"):
            setattr(self, name, _param(d))
        self.attn = SelfAttention(cfg)
        self.attn_gate = _param(1)
        self.conv_in = QLinear(2 * d, d)
        self.conv_out = QLinear(d, d)
        self.kernel = cfg.conv_kernel
        self.conv_depthwise = nn.Parameter(torch.randn(cfg.conv_kernel, d) * cfg.conv_kernel ** -0.5)
        self.ffn1 = KronFeedForward(cfg, perm_up, perm_mid)
        self.ffn2 = KronFeedForward(cfg, perm_up, perm_mid)
        self.drop = nn.Dropout(cfg.dropout)
        self.engine_numerics = False

    def forward(self, h, rope, mask, valid):
        """h (B, T, d) float32; mask (B, T, T); valid (B, T, 1) float."""
        h = h + self.drop(0.5 * self.ffn1(rms_norm(h, self.ffn1_norm)))
        r = self.attn(rms_norm(h, self.attn_norm), rope, mask)
        h = h + self.drop(_sigmoid(self, self.attn_gate) * rms_norm(r, self.attn_post_norm))
        u = self.conv_in(rms_norm(h, self.conv_norm)).float()
        d = u.shape[-1] // 2
        glu = (u[..., :d] * _sigmoid(self, u[..., d:])) * valid
        left = self.kernel // 2
        if _engine_exact(self):  # the engine's order: taps summed one after another
            padded = F.pad(glu, (0, 0, left, self.kernel - 1 - left))
            w = torch.zeros_like(glu)
            for i in range(self.kernel):
                w = w + padded[:, i:i + glu.shape[1]] * self.conv_depthwise[i]
        else:
            padded = F.pad(glu.transpose(1, 2), (left, self.kernel - 1 - left))
            w = F.conv1d(padded, self.conv_depthwise.t().unsqueeze(1), groups=d).transpose(1, 2)
        w = _silu(self, rms_norm(w, self.conv_mid_norm))
        h = h + self.drop(self.conv_out(w).float())
        h = h + self.drop(0.5 * self.ffn2(rms_norm(h, self.ffn2_norm)))
        return h


class Stem(nn.Module):
    def __init__(self, cfg: ModelConfig):
        super().__init__()
        ch = cfg.stem_channels
        self.stages = cfg.stem_stages
        self.stem_first = nn.Parameter(torch.randn(3, 3, ch) / 3.0)
        self.depthwise = nn.ParameterList([nn.Parameter(torch.randn(3, 3, ch) / 3.0)
                                           for _ in range(cfg.stem_stages - 1)])
        self.pointwise = nn.ModuleList([QLinear(ch, ch) for _ in range(cfg.stem_stages - 1)])
        self.projection = QLinear(cfg.width, cfg.stem_freq * ch)
        self.engine_numerics = False

    @staticmethod
    def _clear_padding(x, frames):
        """Zero the frames past each clip's end. A stride-2 frame at a clip's end
        also reads the first padded frame, which must hold the zero a clip on
        its own sees there."""
        frames = (frames + 1) // 2
        keep = torch.arange(x.shape[2])[None, :] < frames[:, None]
        return x * keep[:, None, :, None].to(x.dtype), frames

    @staticmethod
    def _strided(x, weights):
        """The engine's stride-2 3x3 convolution of x (B, T, F, C) with weights (3, 3, C), one
        channel at a time: the nine products added in kernel order, a zero border."""
        t, f = (x.shape[1] + 1) // 2, (x.shape[2] + 1) // 2
        padded = F.pad(x, (0, 0, 1, 2 * f + 1 - x.shape[2], 1, 2 * t + 1 - x.shape[1]))
        out = torch.zeros(x.shape[0], t, f, weights.shape[-1])
        for a in range(3):
            for b in range(3):
                out = out + padded[:, a:a + 2 * t:2, b:b + 2 * f:2] * weights[a, b]
        return out

    def _engine_forward(self, feats, frames):
        x = en.silu(self._strided(feats.float().unsqueeze(-1), self.stem_first))
        x, frames = self._clear_padding(x.permute(0, 3, 1, 2), frames)
        for dw, pw in zip(self.depthwise, self.pointwise):
            x = en.silu(pw(self._strided(x.permute(0, 2, 3, 1), dw)).float()).permute(0, 3, 1, 2)
            x, frames = self._clear_padding(x, frames)
        b, c, t, f = x.shape
        return self.projection(x.permute(0, 2, 1, 3).reshape(b, t, c * f)).float()

    def forward(self, feats, frames):
        """feats (B, T, F) zero-padded, frames (B,) valid counts -> (B, T', d)."""
        if _engine_exact(self):
            return self._engine_forward(feats, frames)
        x = feats.unsqueeze(1)
        x = _silu(self, F.conv2d(x, self.stem_first.permute(2, 0, 1).unsqueeze(1), stride=2, padding=1))
        x, frames = self._clear_padding(x, frames)
        ch = x.shape[1]
        for dw, pw in zip(self.depthwise, self.pointwise):
            x = F.conv2d(x, dw.permute(2, 0, 1).unsqueeze(1), stride=2, padding=1, groups=ch)
            x = _silu(self, pw(x.permute(0, 2, 3, 1)).float()).permute(0, 3, 1, 2)
            x, frames = self._clear_padding(x, frames)
        b, c, t, f = x.shape
        v = x.permute(0, 2, 1, 3).reshape(b, t, c * f)
        return self.projection(v).float()


class Encoder(nn.Module):
    def __init__(self, cfg: ModelConfig, perm_up, perm_mid):
        super().__init__()
        self.cfg = cfg
        self.stem = Stem(cfg)
        self.layers = nn.ModuleList([EncoderLayer(cfg, perm_up, perm_mid) for _ in range(cfg.encoder_layers)])
        self.mixing = nn.ModuleList([StreamMixing(cfg.encoder_streams, cfg.width) for _ in range(cfg.encoder_layers)])
        self.encoder_final_norm = _param(cfg.width)
        self.rotary = Rotary(cfg.head_dim, cfg.rope_base)
        self.engine_numerics = False

    @staticmethod
    def output_lengths(frames: torch.Tensor, stages: int) -> torch.Tensor:
        for _ in range(stages):
            frames = (frames + 1) // 2
        return frames

    def forward(self, feats, frames):
        """feats (B, T, F) zero-padded; frames (B,) valid frame counts."""
        x0 = self.stem(feats, frames)
        b, t, d = x0.shape
        lengths = self.output_lengths(frames, self.cfg.stem_stages)
        keep = torch.arange(t)[None, :] < lengths[:, None]
        mask = keep[:, None, :].expand(b, t, t)
        valid = keep.unsqueeze(-1).float()
        rope = self.rotary.tables(t)
        m = self.cfg.encoder_streams
        x = x0.unsqueeze(-2).expand(b, t, m, d).contiguous()
        for i, (layer, mixing) in enumerate(zip(self.layers, self.mixing)):
            own = i % m
            h_pre, v = mixing.read(x, own)
            h = layer(h_pre, rope, mask, valid)
            x = mixing.write(x, v, own, h - h_pre)
        return rms_norm(stream_mean(self, x), self.encoder_final_norm), lengths


class NgramMemory(nn.Module):
    """Hashed n-gram lookup table with key/value projections and taps over
    earlier positions' values."""

    def __init__(self, cfg: ModelConfig):
        super().__init__()
        self.cfg = cfg
        d = cfg.width
        self.table = QLinear(cfg.ngram_rows * cfg.ngram_slots, cfg.ngram_slot_width, std=1.0)
        self.key_proj = QLinear(d, d)
        self.value_proj = QLinear(d, d)
        taps = torch.zeros(cfg.ngram_taps, d)
        taps[0] = 1.0
        self.taps = nn.Parameter(taps)
        self.engine_numerics = False

    def _stored(self, val):
        """The value rows as the taps read them: in the engine, 8-bit rows with one scale per 32 values."""
        return en.store_value_rows(val) if self.engine_numerics else val

    def rows(self, tokens: torch.Tensor):
        """Table rows (B, T, slots) and validity (T, slots) for input tokens (B, T)."""
        cfg = self.cfg
        groups = len(cfg.ngram_orders)
        per = cfg.ngram_slots // groups
        stride = cfg.ngram_seed_stride or per
        mask32 = 0xFFFFFFFF
        tok = tokens.long() & mask32
        bsz, t = tokens.shape
        out = torch.zeros(bsz, t, cfg.ngram_slots, dtype=torch.long)
        ok = torch.zeros(t, cfg.ngram_slots, dtype=torch.bool)
        pos = torch.arange(t)
        for slot in range(cfg.ngram_slots):
            u = slot // per
            order = cfg.ngram_orders[u]
            hs = torch.full((bsz, t), (((slot % per) + u * stride + 1) * 0x9E3779B9) & mask32, dtype=torch.long)
            for i in range(order):
                prev = F.pad(tok, (i, 0))[:, :t]
                hs = ((hs ^ prev) * 16777619) & mask32
            out[:, :, slot] = ((hs ^ (hs >> 15)) % cfg.ngram_rows) + slot * cfg.ngram_rows
            ok[:, slot] = pos >= order - 1
        return out, ok

    def _tap_shifts(self, t: int):
        """How far back each tap reads, for a text of t positions."""
        cfg = self.cfg
        memory_window = cfg.windows()[2]
        shifts = []
        for i in range(cfg.ngram_taps):
            shift = cfg.ngram_spacing * i
            if shift >= t or shift >= memory_window:
                break
            shifts.append(shift)
        return shifts

    def forward(self, tokens):
        cfg = self.cfg
        rows, ok = self.rows(tokens)
        e = self.table.quantized_rows(rows) * ok[None, :, :, None]
        e = e.reshape(*tokens.shape, cfg.ngram_slots * cfg.ngram_slot_width)
        key = self.key_proj(e).float()
        val = self._stored(self.value_proj(e).float())
        value = torch.zeros_like(val)
        for i, shift in enumerate(self._tap_shifts(val.shape[1])):
            value = value + self.taps[i] * F.pad(val, (0, 0, shift, 0))[:, :val.shape[1]]
        return key, value

    def last(self, tokens):
        """`forward`'s key and value (B, 1, d) at the last position of tokens (B, T),
        from only the positions that one reads: its own n-grams and the taps'."""
        cfg = self.cfg
        t, reach = tokens.shape[1], max(cfg.ngram_orders)

        def embedding_at(q):
            # The last `reach` tokens hash position q as the whole list does; a window
            # that starts at 0 keeps the absolute positions that validity depends on.
            rows, ok = self.rows(tokens[:, max(0, q - reach + 1):q + 1])
            e = self.table.quantized_rows(rows[:, -1]) * ok[-1, :, None]
            return e.reshape(-1, cfg.ngram_slots * cfg.ngram_slot_width)

        shifts = self._tap_shifts(t)
        e = torch.stack([embedding_at(t - 1 - shift) for shift in shifts], 1)
        key = self.key_proj(e[:, :1]).float()
        val = self._stored(self.value_proj(e).float())
        value = sum(self.taps[i] * val[:, i:i + 1] for i in range(len(shifts)))
        return key, value


class DecoderLayer(nn.Module):
    def __init__(self, cfg: ModelConfig, perm_up, perm_mid):
        super().__init__()
        d, h, dk, dv = cfg.width, cfg.heads, cfg.head_dim, cfg.value_dim
        self.h, self.dk, self.dv = h, dk, dv
        self.attn_norm = _param(d)
        self.attn = SelfAttention(cfg, cfg.short_conv)
        self.attn_post_norm = _param(d)
        self.attn_gate = _param(1)
        self.ffn_norm = _param(d)
        self.ffn = KronFeedForward(cfg, perm_up, perm_mid)
        self.cross_norm = _param(d)
        self.wq_cross = QLinear(h * dk, d)
        self.wk_cross = QLinear(h * dk, d)
        self.wv_cross = QLinear(h * dv, d)
        self.wg_cross = QLinear(h * dv, d)
        self.wo_cross = QLinear(d, h * dv)
        self.cross_q_norm = _param(dk)
        self.cross_k_norm = _param(dk)
        self.cross_post_norm = _param(d)
        self.cross_gate = _param(1)
        self.drop = nn.Dropout(cfg.dropout)
        self.engine_numerics = False

    def cross_memory(self, mem):
        b, t, _ = mem.shape
        k, v = QLinear.shared(mem, [self.wk_cross, self.wv_cross])
        k = rms_norm(k.view(b, t, self.h, self.dk), self.cross_k_norm)
        v = v.view(b, t, self.h, self.dv).float()
        if _engine_exact(self):  # the engine's cross-attention memory: 8-bit rows, one scale each
            return en.Rows8.of(k), en.Rows8.of(v)
        return k, v

    def forward(self, h, rope, self_mask, cross, cross_mask, memories=(), past=None):
        for key, value in memories:
            dot = (rms_scale(h) * rms_scale(key)).sum(-1, keepdim=True)
            if self.engine_numerics:
                gate = _sigmoid(self, dot * (np.float32(1.0) / np.sqrt(np.float32(h.shape[-1]))))
            else:
                gate = torch.sigmoid(dot / math.sqrt(h.shape[-1]))
            h = h + gate * value
        r = self.attn(rms_norm(h, self.attn_norm), rope, self_mask, past)
        h = h + self.drop(_sigmoid(self, self.attn_gate) * rms_norm(r, self.attn_post_norm))
        hc = rms_norm(h, self.cross_norm)
        b, t, _ = hc.shape
        q, g = QLinear.shared(hc, [self.wq_cross, self.wg_cross])
        q = rms_norm(q.reshape(b, t, self.h, self.dk), self.cross_q_norm)
        g = g.float()
        k, v = cross
        if self.engine_numerics:
            o, probs = en.attend(q, k, v, cross_mask, en.attention_scale(self.dk))
        else:
            o, probs = attend(q, k, v, cross_mask, self.dk ** -0.5)
        o = _gate(self, o.reshape(b, t, self.h * self.dv), g)
        rc = rms_norm(self.wo_cross(o), self.cross_post_norm)
        h = h + self.drop(_sigmoid(self, self.cross_gate) * rc)
        h = h + self.drop(self.ffn(rms_norm(h, self.ffn_norm)))
        return h, probs


def cross_position_code(t: int, d: int) -> torch.Tensor:
    half = d // 2
    i = torch.arange(half, dtype=torch.float64)
    omega = torch.exp(-i * math.log(10000.0) / (half - 1))
    ang = torch.arange(t, dtype=torch.float64)[:, None] * omega[None, :]
    return torch.cat([torch.sin(ang), torch.cos(ang)], -1).float()


class Decoder(nn.Module):
    def __init__(self, cfg: ModelConfig, perm_up, perm_mid):
        super().__init__()
        self.cfg = cfg
        self.layers = nn.ModuleList([DecoderLayer(cfg, perm_up, perm_mid) for _ in range(cfg.decoder_layers)])
        self.mixing = nn.ModuleList([StreamMixing(cfg.decoder_streams, cfg.width) for _ in range(cfg.decoder_layers)])
        self.memories = nn.ModuleList([NgramMemory(cfg) for _ in cfg.ngram_layers])
        self.decoder_final_norm = _param(cfg.width)
        self.cross_position_gain = _param(1)
        self.rotary = Rotary(cfg.head_dim, cfg.rope_base)
        self.engine_numerics = False

    def self_mask(self, t: int, layer: int) -> torch.Tensor:
        cfg = self.cfg
        q = torch.arange(t)[:, None]
        k = torch.arange(t)[None, :]
        keep = (k <= q) & (k > q - cfg.layer_window(layer))
        return keep.unsqueeze(0)

    def cross_memories(self, enc):
        """Per layer, the cross-attention keys and values of the encoder output
        with the gated sinusoidal position code added."""
        if self.engine_numerics:
            mem = enc + en.cross_position_code(enc.shape[1], self.cfg.width, self.cross_position_gain)
        else:
            mem = enc + torch.sigmoid(self.cross_position_gain) * cross_position_code(enc.shape[1], self.cfg.width)
        return [layer.cross_memory(mem) for layer in self.layers]

    def forward(self, tokens, embedding, enc, enc_lengths, want_attention=False, cross=None):
        """tokens (B, T) input ids; returns logits (B, T, V) and optionally the
        cross-attention probabilities of the upper half of the layers."""
        if cross is None:
            cross = self.cross_memories(enc)
        t, layers = tokens.shape[1], len(self.layers)
        logits, attention = self._layers(tokens, embedding, enc_lengths, cross, self.rotary.tables(t, stepped=True),
                                         [self.self_mask(t, j) for j in range(layers)], [None] * layers,
                                         [mem_k(tokens) for mem_k in self.memories], want_attention)
        return (logits, attention) if want_attention else logits

    def start_cache(self):
        """Empty self-attention caches for `step`, one per layer; None where a
        feature needs the whole token history (the short convolution)."""
        if self.cfg.short_conv:
            return None
        return [KeyValueCache(self.cfg.layer_window(j)) for j in range(len(self.layers))]

    def step(self, history, embedding, enc_lengths, cross, past):
        """One decoder position for every hypothesis from its cached keys and values:
        history (B, p + 1) its input tokens so far, the last one at position p;
        returns logits (B, V)."""
        position = history.shape[1] - 1
        cos, sin = self.rotary.tables(position + 1, stepped=True)
        logits, _ = self._layers(history[:, -1:], embedding, enc_lengths, cross, (cos[position:], sin[position:]),
                                 [None] * len(self.layers), past, [memory.last(history) for memory in self.memories])
        return logits[:, -1]

    def _layers(self, tokens, embedding, enc_lengths, cross, rope, self_masks, pasts, injected=(),
                want_attention=False):
        """The decoder over tokens (B, T) with one self-attention mask and cache per layer;
        returns the logits and the upper half's cross-attention probabilities when wanted."""
        cfg = self.cfg
        b, t = tokens.shape
        d, m = cfg.width, cfg.decoder_streams
        t_cross = cross[0][0].shape[1]
        cross_mask = (torch.arange(t_cross)[None, :] < enc_lengths[:, None])[:, None, :].expand(b, t, -1)
        x = embedding(tokens).float() * math.sqrt(d)
        x = x.unsqueeze(-2).expand(b, t, m, d).contiguous()
        attention = []
        for j, (layer, mixing) in enumerate(zip(self.layers, self.mixing)):
            own = j % m
            h_pre, v = mixing.read(x, own)
            memories = [injected[k] for k, l in enumerate(cfg.ngram_layers) if l == j]
            h, probs = layer(h_pre, rope, self_masks[j], cross[j], cross_mask, memories, pasts[j])
            if want_attention and j >= len(self.layers) // 2:
                attention.append(probs)
            x = mixing.write(x, v, own, h - h_pre)
        y = rms_norm(stream_mean(self, x), self.decoder_final_norm)
        return embedding.project(y), attention


class TiedEmbedding(nn.Module):
    def __init__(self, cfg: ModelConfig):
        super().__init__()
        # Small rows keep the tied output from favouring the input token at the start.
        self.matrix = QLinear(cfg.vocab_size, cfg.width, std=0.3 * cfg.width ** -0.5)

    def _weight(self):
        return self.matrix.quantized_weight() if self.matrix.qat else self.matrix.weight

    def forward(self, tokens):
        return self._weight()[tokens]

    def project(self, y):
        return self.matrix(y)


class LirraModel(nn.Module):
    def __init__(self, cfg: ModelConfig, seed: int = 0):
        super().__init__()
        self.cfg = cfg
        gen = torch.Generator().manual_seed(seed + 7919)
        self.register_buffer("perm_up", torch.randperm(cfg.ffn_size, generator=gen))
        self.register_buffer("perm_mid", torch.randperm(cfg.ffn_size, generator=gen))
        self.embedding = TiedEmbedding(cfg)
        self.encoder = Encoder(cfg, self.perm_up, self.perm_mid)
        self.decoder = Decoder(cfg, self.perm_up, self.perm_mid)

    def set_qat(self, on: bool):
        for mod in self.modules():
            if isinstance(mod, QLinear):
                mod.qat = on

    def set_engine_numerics(self, on: bool):
        """Compute as the engine does (with `qat`): 8-bit key/value rows and queries in every
        attention, stream mixing on one 8-bit scale per position against 8-bit projection
        rows, n-gram value rows at 8 bits a 32-value block, the engine's rotary tables,
        position code, rotations and operation order; without gradients its integer
        products too. With gradients each rounding is straight-through."""
        for mod in self.modules():
            if hasattr(mod, "engine_numerics"):
                mod.engine_numerics = on
        self.encoder.rotary.engine_numerics = on
        self.decoder.rotary.engine_numerics = on

    def forward(self, feats, frames, tokens, with_encoder=False):
        enc, lengths = self.encoder(feats, frames)
        logits = self.decoder(tokens, self.embedding, enc, lengths)
        return (logits, enc, lengths) if with_encoder else logits

    @torch.no_grad()
    def greedy(self, feats, frames, start_id: int, end_id: int, language: int = None, max_tokens: int = 200):
        """Greedy decoding of a batch. Returns (language index per clip, token lists)."""
        cfg = self.cfg
        enc, lengths = self.encoder(feats, frames)
        cross = self.decoder.cross_memories(enc)
        b = feats.shape[0]
        tokens = torch.full((b, 1), start_id, dtype=torch.long)
        logits = self.decoder(tokens, self.embedding, enc, lengths, cross=cross)[:, -1]
        if language is None:
            lang = logits[:, cfg.first_language_id:].argmax(-1)
        else:
            lang = torch.full((b,), language, dtype=torch.long)
        tokens = torch.cat([tokens, (lang + cfg.first_language_id)[:, None]], 1)
        done = torch.zeros(b, dtype=torch.bool)
        out = [[] for _ in range(b)]
        for _ in range(max_tokens):
            logits = self.decoder(tokens, self.embedding, enc, lengths, cross=cross)[:, -1, :cfg.first_language_id]
            nxt = logits.argmax(-1)
            for i in range(b):
                if not done[i]:
                    if nxt[i].item() == end_id:
                        done[i] = True
                    else:
                        out[i].append(nxt[i].item())
            if done.all() or tokens.shape[1] >= cfg.max_positions - 1:
                break
            tokens = torch.cat([tokens, nxt[:, None]], 1)
        return lang.tolist(), out


def count_parameters(model: nn.Module) -> int:
    return sum(p.numel() for p in model.parameters())
