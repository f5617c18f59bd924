"""Weight archive (.qent, format v2): writer, reader and the loader's checks.

Layout: a 196-byte little-endian header, 28 codebook floats, a directory of
44-byte entries, then the tensor data (each tensor starts on a 64-byte
boundary). Tensors have no names: the speech model's loader binds them by
position, in the order `speech_layout` lists them.
"""
import struct
from dataclasses import dataclass, field
from typing import Callable, List, Optional

import numpy as np
import torch

from .config import ModelConfig
from .frontend import mel_filterbank
from .quant import CODEBOOK, GROUP, code_bits, code_levels, level_tables, pack_codes, quantize_weight, unpack_codes

TAG_V2 = 0x05E12A84
TAG_V1 = 0x05E12A83
HEADER_SIZE = 196
CODEBOOK_SIZE = 112
ENTRY_SIZE = 44
KIND_F16, KIND_F32, KIND_Q, KIND_RAW = 1, 2, 3, 4
SPEECH_MAGIC = 3246.0
ALIGN = 64

_HEADER = struct.Struct("<17IQ8I4II16If")
assert _HEADER.size == HEADER_SIZE
_ENTRY = struct.Struct("<BBH4IQQIi")
assert _ENTRY.size == ENTRY_SIZE

HEADER_FIELDS = ("tag", "entries", "codebook_words", "window_cap", "cache_bits", "vocab_size",
                 "token_count", "width", "heads", "kv_heads", "layers", "head_dim", "value_dim",
                 "max_positions", "ffn_size", "streams", "local_window", "global_mask", "short_conv",
                 "ngram_rows", "ngram_slot_width", "ngram_slots", "ngram_taps", "ngram_spacing",
                 "ngram_seed_stride", "ngram_groups", "ngram_orders", "ngram_count", "ngram_layers",
                 "rope_base")


class ArchiveError(ValueError):
    pass


def group_bytes(code: int) -> int:
    return 32 if code == 5 else code_bits(code) * GROUP // 8


# ---------------------------------------------------------------- header


def pack_header(h: dict) -> bytes:
    orders = list(h["ngram_orders"]) + [0] * (4 - len(h["ngram_orders"]))
    layers = list(h["ngram_layers"]) + [0] * (16 - len(h["ngram_layers"]))
    words = [h[k] for k in HEADER_FIELDS[:26]]
    return _HEADER.pack(*words, *orders, h["ngram_count"], *layers, h["rope_base"])


def unpack_header(buf: bytes) -> dict:
    v = _HEADER.unpack_from(buf, 0)
    h = dict(zip(HEADER_FIELDS[:26], v[:26]))
    h["ngram_orders"] = list(v[26:30])
    h["ngram_count"] = v[30]
    h["ngram_layers"] = list(v[31:47])
    h["rope_base"] = v[47]
    return h


def header_for(cfg: ModelConfig) -> dict:
    return {
        "tag": TAG_V2, "entries": 0, "codebook_words": 28, "window_cap": cfg.window_cap,
        "cache_bits": cfg.cache_bits, "vocab_size": cfg.vocab_size, "token_count": 0,
        "width": cfg.width, "heads": cfg.heads, "kv_heads": cfg.kv_heads, "layers": cfg.decoder_layers,
        "head_dim": cfg.head_dim, "value_dim": cfg.value_dim, "max_positions": cfg.max_positions,
        "ffn_size": cfg.ffn_size, "streams": cfg.decoder_streams, "local_window": cfg.local_window,
        "global_mask": cfg.global_mask, "short_conv": cfg.short_conv, "ngram_rows": cfg.ngram_rows,
        "ngram_slot_width": cfg.ngram_slot_width, "ngram_slots": cfg.ngram_slots,
        "ngram_taps": cfg.ngram_taps, "ngram_spacing": cfg.ngram_spacing,
        "ngram_seed_stride": cfg.ngram_seed_stride, "ngram_groups": len(cfg.ngram_orders),
        "ngram_orders": list(cfg.ngram_orders), "ngram_count": len(cfg.ngram_layers),
        "ngram_layers": list(cfg.ngram_layers), "rope_base": float(cfg.rope_base),
    }


def _power_of_two(x: int) -> bool:
    return x > 0 and (x & (x - 1)) == 0


def check_header(h: dict):
    """The parser's header checks, in the engine's order."""
    def need(ok, what):
        if not ok:
            raise ArchiveError(what)
    need(h["codebook_words"] == 28, "codebook word count")
    need(h["vocab_size"] and h["layers"], "vocabulary size and layer count non-zero")
    need(h["heads"], "heads non-zero")
    need(h["layers"] <= 64, "layers at most 64")
    need(h["kv_heads"], "key/value heads non-zero")
    need(h["vocab_size"] >= h["token_count"], "vocabulary size below the token count")
    need(h["width"] and h["width"] % 32 == 0, "width a multiple of 32")
    for k in ("head_dim", "value_dim"):
        need(1 <= h[k] <= 256 and h[k] % 16 == 0, f"{k} in 1..256, multiple of 16")
    need(h["heads"] % h["kv_heads"] == 0, "heads a multiple of key/value heads")
    need(h["ffn_size"] >= h["width"] and _power_of_two(h["ffn_size"]), "feed-forward size")
    need(h["ngram_groups"] < 5, "n-gram groups below 5")
    need(h["ngram_count"] <= 16, "n-gram memories at most 16")
    need(h["short_conv"] <= 8, "short-convolution taps at most 8")
    need(1 <= h["streams"] <= 8, "stream count 1..8")
    if h["ngram_count"]:
        need(h["ngram_groups"] and all(h[k] for k in ("ngram_rows", "ngram_slot_width", "ngram_slots",
                                                      "ngram_taps", "ngram_spacing")), "n-gram words")
        need(h["ngram_slots"] % h["ngram_groups"] == 0, "n-gram slots a multiple of groups")
        need(all(l < h["layers"] for l in h["ngram_layers"][:h["ngram_count"]]), "n-gram layers")
    need(h["max_positions"], "maximum decoder positions non-zero")
    need(h["rope_base"] > 0, "rotary base positive")


# ---------------------------------------------------------------- entries


@dataclass
class Entry:
    kind: int
    dims: List[int]
    data: bytes = b""
    code: int = 0
    group: int = 0
    offset: int = 0
    size: int = 0

    @property
    def rank(self):
        return len(self.dims)


def expected_size(kind, dims, code, group) -> Optional[int]:
    if kind in (KIND_F16, KIND_F32):
        n = 1
        for d in dims:
            if d == 0:
                return None
            n *= d
        limit = 2 ** 63 // 2 if kind == KIND_F16 else 2 ** 62 // 2
        if n >= limit:
            return None
        return n * (2 if kind == KIND_F16 else 4)
    if kind == KIND_Q:
        if len(dims) != 2 or group != GROUP:
            return None
        rows, cols = dims
        groups = (cols + GROUP - 1) // GROUP
        return rows * groups * (group_bytes(code) + 2)
    if kind == KIND_RAW:
        return None if dims else -1
    return None


def f16(array) -> Entry:
    a = np.ascontiguousarray(np.asarray(array, dtype=np.float16))
    return Entry(KIND_F16, list(a.shape) or [1], a.tobytes())


def f32(array) -> Entry:
    a = np.ascontiguousarray(np.asarray(array, dtype=np.float32))
    return Entry(KIND_F32, list(a.shape), a.tobytes())


def qmat(weight: torch.Tensor, code: int = 4, codebook=CODEBOOK, fit=None) -> Entry:
    """A quantised entry of a float matrix, or of `fit` (its codes and half scales) when given."""
    rows, cols = weight.shape
    codes, scales = fit if fit is not None else quantize_weight(weight, code, codebook)
    packed = pack_codes(codes.numpy(), code_bits(code))
    data = packed.tobytes() + scales.numpy().astype("<f2").tobytes()
    return Entry(KIND_Q, [rows, cols], data, code=code, group=GROUP)


def raw(blob: bytes) -> Entry:
    return Entry(KIND_RAW, [], bytes(blob))


def write_archive(header: dict, entries: List[Entry], codebook=CODEBOOK) -> bytes:
    header = dict(header, entries=len(entries), codebook_words=28)
    check_header(header)
    head = pack_header(header) + np.asarray(codebook, dtype="<f4").tobytes()
    offset = len(head) + ENTRY_SIZE * len(entries)
    directory, blobs = [], []
    for e in entries:
        offset = (offset + ALIGN - 1) // ALIGN * ALIGN
        dims = list(e.dims) + [0] * (4 - len(e.dims))
        directory.append(_ENTRY.pack(e.kind, len(e.dims), 0, *dims, offset, len(e.data), e.group, e.code))
        blobs.append((offset, e.data))
        offset += len(e.data)
    out = bytearray(offset)
    pos = len(head) + ENTRY_SIZE * len(entries)
    out[:len(head)] = head
    out[len(head):pos] = b"".join(directory)
    for off, data in blobs:
        out[off:off + len(data)] = data
    return bytes(out)


@dataclass
class Archive:
    header: dict
    codebook: np.ndarray
    entries: List[Entry]
    buf: bytes = field(repr=False, default=b"")

    def floats(self, i: int) -> np.ndarray:
        e = self.entries[i]
        if e.kind == KIND_F16:
            return np.frombuffer(e.data, "<f2").astype(np.float32).reshape(e.dims)
        if e.kind == KIND_F32:
            return np.frombuffer(e.data, "<f4").reshape(e.dims).copy()
        if e.kind == KIND_Q:
            return dequantize_entry(e, self.codebook)
        raise ArchiveError(f"entry {i} holds raw bytes")

    def speech_params(self):
        for e in self.entries:
            if e.kind == KIND_F32 and e.rank == 1 and e.dims[0] == 13:
                v = np.frombuffer(e.data, "<f4")
                if v[0] == SPEECH_MAGIC and v[9] == 16000.0:
                    return v.copy()
        return None

    def vocabulary(self) -> Optional[bytes]:
        for e in self.entries:
            if e.kind == KIND_RAW:
                return e.data
        return None


def entry_codes(e: Entry):
    """(codes (rows, groups, 128) int64, half-precision scales (rows, groups)) of a quantised entry."""
    rows, cols = e.dims
    groups = (cols + GROUP - 1) // GROUP
    nbytes = group_bytes(e.code)
    code_area = rows * groups * nbytes
    packed = np.frombuffer(e.data[:code_area], np.uint8).reshape(rows, groups, nbytes)
    scales = np.frombuffer(e.data[code_area:], "<f2").reshape(rows, groups).copy()
    return unpack_codes(packed, 2 if e.code == 5 else code_bits(e.code)), scales


def dequantize_entry(e: Entry, codebook) -> np.ndarray:
    rows, cols = e.dims
    codes, scales = entry_codes(e)
    scales = scales.astype(np.float32)
    if e.code == 5:
        a = np.float32(1.2240064 / np.sqrt(128.0))
        levels = np.array([0.0, a, 0.0, -a], dtype=np.float32)
    elif e.code == 1:
        b = np.float32(0.7978845 / np.sqrt(128.0))
        levels = np.array([-b, b], dtype=np.float32)
    else:
        levels = code_levels(e.code, codebook)
    g = levels[codes] * scales[..., None]
    from .quant import unrotate_groups
    return unrotate_groups(torch.from_numpy(g.astype(np.float32)), cols).numpy()


def read_archive(buf: bytes) -> Archive:
    """Parse and check an archive exactly as the engine's parser does."""
    size = len(buf)
    if size < HEADER_SIZE:
        raise ArchiveError("archive shorter than its header")
    tag = struct.unpack_from("<I", buf, 0)[0]
    if tag == TAG_V1:
        raise ArchiveError("format-v1 archive")
    if tag != TAG_V2:
        raise ArchiveError("not a .qent archive")
    h = unpack_header(buf)
    check_header(h)
    if size < HEADER_SIZE + CODEBOOK_SIZE:
        raise ArchiveError("no codebook block")
    codebook = np.frombuffer(buf, "<f4", 28, HEADER_SIZE).copy()
    if h["entries"] > (size - HEADER_SIZE - CODEBOOK_SIZE) // ENTRY_SIZE:
        raise ArchiveError("directory does not fit")
    entries = []
    for i in range(h["entries"]):
        kind, rank, _, d0, d1, d2, d3, off, length, group, code = _ENTRY.unpack_from(
            buf, HEADER_SIZE + CODEBOOK_SIZE + i * ENTRY_SIZE)
        dims = [d0, d1, d2, d3][:min(rank, 4)]
        if rank > 4:
            raise ArchiveError(f"entry {i}: rank {rank}")
        if off > size or length > size - off:
            raise ArchiveError(f"entry {i}: data outside the archive")
        if (kind == KIND_F32 and off % 4) or (kind in (KIND_F16, KIND_Q) and off % 2):
            raise ArchiveError(f"entry {i}: misaligned data")
        want = expected_size(kind, dims, code, group)
        if want is None or (want >= 0 and want != length):
            raise ArchiveError(f"entry {i}: size {length} does not match kind {kind} dims {dims}")
        if kind == KIND_Q:
            rows, cols = dims
            scale_start = off + rows * ((cols + GROUP - 1) // GROUP) * group_bytes(code)
            if scale_start % 2:
                raise ArchiveError(f"entry {i}: misaligned scales")
        entries.append(Entry(kind, dims, bytes(buf[off:off + length]), code, group, off, length))
    return Archive(h, codebook, entries, buf)


# ---------------------------------------------------------------- speech model layout


@dataclass
class Slot:
    """One directory position of the speech model: its expected kind and shape,
    the state-dict keys it is made of (stacked along the first dimension) and how
    the float values map back to them."""
    kind: int
    dims: List[int]
    keys: List[str] = field(default_factory=list)
    fixed: Optional[Callable[[], np.ndarray]] = None


def _ffn_slots(cfg, prefix):
    s, w = cfg.ffn_size, cfg.width
    a, b = cfg.ffn_split
    out = [Slot(KIND_F16, [s], [f"{prefix}.{n}"]) for n in ("in_scale", "up_scale", "up_bias", "mid_scale", "out_scale")]
    for k in (1, 2, 3):
        out += [Slot(KIND_F16, [a, a], [f"{prefix}.k{k}_left"]), Slot(KIND_F16, [b, b], [f"{prefix}.k{k}_right"])]
    out += [Slot(KIND_F16, [w, 8], [f"{prefix}.router"]), Slot(KIND_F16, [8, s], [f"{prefix}.experts"])]
    return out


def _side_group(n, r, w, prefix):
    keys = lambda name: [f"{prefix}.{j}.{name}" for j in range(n)]
    return [
        Slot(KIND_F16, [n], keys("alpha_pre")), Slot(KIND_F16, [n], keys("alpha_post")),
        Slot(KIND_F16, [n], keys("alpha_res")), Slot(KIND_F16, [n, r], keys("bias_pre")),
        Slot(KIND_F16, [n, r], keys("bias_post")), Slot(KIND_F16, [n, r, r], keys("bias_res")),
        Slot(KIND_Q, [n * r, r * w], keys("proj_pre.weight")),
        Slot(KIND_Q, [n * r, r * w], keys("proj_post.weight")),
        Slot(KIND_Q, [n * r * r, r * w], keys("proj_res.weight")),
    ]


def speech_hyperparameters(cfg: ModelConfig) -> np.ndarray:
    return np.array([SPEECH_MAGIC, 1.0, cfg.first_language_id, cfg.encoder_layers, cfg.encoder_streams,
                     cfg.conv_kernel, cfg.stem_channels, cfg.stem_stages, cfg.mel_bins, 16000.0,
                     cfg.fft_size, cfg.window_length, cfg.hop_length], dtype=np.float32)


def speech_layout(cfg: ModelConfig) -> List[Slot]:
    """Every directory position of a speech archive, vocabulary excluded."""
    w, h, hk, dk, dv = cfg.width, cfg.heads, cfg.kv_heads, cfg.head_dim, cfg.value_dim
    s, L, E, ch = cfg.ffn_size, cfg.decoder_layers, cfg.encoder_layers, cfg.stem_channels
    q = lambda rows, cols, key: Slot(KIND_Q, [rows, cols], [key])
    v = lambda dims, key: Slot(KIND_F16, dims, [key])
    out = [q(cfg.vocab_size, w, "embedding.matrix.weight")]
    for l in range(L):
        p = f"decoder.layers.{l}"
        out += [v([w], f"{p}.attn_norm"), q(h * dk, w, f"{p}.attn.wq.weight"),
                q(hk * dk, w, f"{p}.attn.wk.weight"), q(hk * dv, w, f"{p}.attn.wv.weight")]
        if cfg.short_conv:
            out += [v([3, h * dk], f"{p}.attn.conv_q"), v([3, hk * dk], f"{p}.attn.conv_k"),
                    v([3, hk * dv], f"{p}.attn.conv_v")]
        out += [v([dk], f"{p}.attn.q_norm"), v([dk], f"{p}.attn.k_norm"), q(h * dv, w, f"{p}.attn.wg.weight"),
                q(w, h * dv, f"{p}.attn.wo.weight"), v([w], f"{p}.attn_post_norm"), v([1], f"{p}.attn_gate"),
                v([w], f"{p}.ffn_norm")]
        out += _ffn_slots(cfg, f"{p}.ffn")
    out += _side_group(L, cfg.decoder_streams, w, "decoder.mixing")
    out += [Slot(KIND_F32, [s], ["perm_up"]), Slot(KIND_F32, [s], ["perm_mid"])]
    for k in range(len(cfg.ngram_layers)):
        p = f"decoder.memories.{k}"
        out += [q(cfg.ngram_rows * cfg.ngram_slots, cfg.ngram_slot_width, f"{p}.table.weight"),
                q(w, w, f"{p}.key_proj.weight"), q(w, w, f"{p}.value_proj.weight"),
                v([cfg.ngram_taps, w], f"{p}.taps")]
    out += [v([w], "decoder.decoder_final_norm"),
            Slot(KIND_F32, [13], fixed=lambda: speech_hyperparameters(cfg))]
    for l in range(L):
        p = f"decoder.layers.{l}"
        out += [v([w], f"{p}.cross_norm"), q(h * dk, w, f"{p}.wq_cross.weight"), q(h * dk, w, f"{p}.wk_cross.weight"),
                q(h * dv, w, f"{p}.wv_cross.weight"), q(h * dv, w, f"{p}.wg_cross.weight"),
                q(w, h * dv, f"{p}.wo_cross.weight"), v([dk], f"{p}.cross_q_norm"), v([dk], f"{p}.cross_k_norm"),
                v([w], f"{p}.cross_post_norm"), v([1], f"{p}.cross_gate")]
    out.append(v([1], "decoder.cross_position_gain"))
    for e in range(E):
        p = f"encoder.layers.{e}"
        out += [v([w], f"{p}.{n}") for n in ("ffn1_norm", "attn_norm", "attn_post_norm", "conv_norm",
                                             "conv_mid_norm", "ffn2_norm")]
        out += [q(h * dk, w, f"{p}.attn.wq.weight"), q(hk * dk, w, f"{p}.attn.wk.weight"),
                q(hk * dv, w, f"{p}.attn.wv.weight"), q(h * dv, w, f"{p}.attn.wg.weight"),
                q(w, h * dv, f"{p}.attn.wo.weight"), v([dk], f"{p}.attn.q_norm"), v([dk], f"{p}.attn.k_norm"),
                v([1], f"{p}.attn_gate"), q(2 * w, w, f"{p}.conv_in.weight"), q(w, w, f"{p}.conv_out.weight"),
                v([cfg.conv_kernel, w], f"{p}.conv_depthwise")]
        out += _ffn_slots(cfg, f"{p}.ffn1") + _ffn_slots(cfg, f"{p}.ffn2")
    out += _side_group(E, cfg.encoder_streams, w, "encoder.mixing")
    out += [v([w], "encoder.encoder_final_norm"), v([9, ch], "encoder.stem.stem_first")]
    for i in range(cfg.stem_stages - 1):
        out += [v([9, ch], f"encoder.stem.depthwise.{i}"), q(ch, ch, f"encoder.stem.pointwise.{i}.weight")]
    out += [q(w, cfg.stem_freq * ch, "encoder.stem.projection.weight"),
            Slot(KIND_F32, [cfg.fft_size // 2 + 1, cfg.mel_bins],
                 fixed=lambda: mel_filterbank(cfg.mel_bins, cfg.fft_size))]
    return out


def _slot_value(slot: Slot, state: dict) -> np.ndarray:
    if slot.fixed is not None:
        return slot.fixed()
    parts = [state[k].detach().float().reshape(-1) for k in slot.keys]
    return torch.cat(parts).reshape(slot.dims).numpy() if len(parts) > 1 else parts[0].reshape(slot.dims).numpy()


def _slot_tensor(slot: Slot, state: dict) -> torch.Tensor:
    parts = [state[k].detach().float() for k in slot.keys]
    return torch.cat(parts, 0) if len(parts) > 1 else parts[0]


def _matrices(model, slot: Slot):
    """The quantised matrices (QLinear modules) a slot's state-dict keys belong to."""
    return [model.get_submodule(key[:-len(".weight")]) for key in slot.keys]


def _slot_codes(model, slot: Slot, code: int):
    """The codes and half scales the model's matrices hold for a slot (stacked along the rows),
    so that an archive's model exports its own codes; None when one holds another code."""
    matrices = _matrices(model, slot)
    if any(m.code != code for m in matrices):
        return None
    fits = [m.codes() for m in matrices]
    return torch.cat([f[0] for f in fits]), torch.cat([f[1] for f in fits])


def export_speech(model, vocabulary_blob: bytes, code: int = 4, progress=None) -> bytes:
    cfg = model.cfg
    state = model.state_dict()
    entries = []
    for slot in speech_layout(cfg):
        if progress:
            progress()
        if slot.kind == KIND_Q:
            entries.append(qmat(_slot_tensor(slot, state).reshape(slot.dims), code,
                                fit=_slot_codes(model, slot, code)))
        elif slot.kind == KIND_F16:
            entries.append(f16(_slot_value(slot, state)))
        else:
            entries.append(f32(_slot_value(slot, state)))
    entries.append(raw(vocabulary_blob))
    return write_archive(header_for(cfg), entries)


def config_from_archive(arc: Archive) -> ModelConfig:
    h, sp = arc.header, arc.speech_params()
    if sp is None:
        raise ArchiveError("not a speech archive")
    k = h["ngram_count"]
    return ModelConfig(
        vocab_size=h["vocab_size"], first_language_id=int(sp[2]), width=h["width"], heads=h["heads"],
        kv_heads=h["kv_heads"], head_dim=h["head_dim"], value_dim=h["value_dim"], decoder_layers=h["layers"],
        encoder_layers=int(sp[3]), ffn_size=h["ffn_size"], decoder_streams=h["streams"],
        encoder_streams=int(sp[4]), conv_kernel=int(sp[5]), stem_channels=int(sp[6]), stem_stages=int(sp[7]),
        mel_bins=int(sp[8]), fft_size=int(sp[10]), window_length=int(sp[11]), hop_length=int(sp[12]),
        max_positions=h["max_positions"], rope_base=h["rope_base"], short_conv=h["short_conv"],
        local_window=h["local_window"], global_mask=h["global_mask"], window_cap=h["window_cap"],
        cache_bits=h["cache_bits"], ngram_rows=h["ngram_rows"], ngram_slot_width=h["ngram_slot_width"],
        ngram_slots=h["ngram_slots"], ngram_taps=h["ngram_taps"], ngram_spacing=h["ngram_spacing"],
        ngram_seed_stride=h["ngram_seed_stride"], ngram_orders=h["ngram_orders"][:h["ngram_groups"]],
        ngram_layers=h["ngram_layers"][:k])


def check_speech(arc: Archive) -> ModelConfig:
    """The speech model loader's checks: positions, kinds and shapes of every
    tensor, the hyperparameter tensor, the permutations and the entry count."""
    h = arc.header
    if h["short_conv"] not in (0, 3):
        raise ArchiveError("short-convolution taps must be 0 or 3")
    if h["token_count"] not in (0, h["vocab_size"]):
        raise ArchiveError("tokenizer token count differs from the vocabulary size")
    cfg = config_from_archive(arc)
    sp = arc.speech_params()
    if sp[1] != 1.0:
        raise ArchiveError("speech hyperparameter version")
    n = cfg.fft_size
    checks = [0 < cfg.first_language_id < cfg.vocab_size, cfg.encoder_layers > 0,
              1 <= cfg.encoder_streams <= 8, cfg.conv_kernel > 0, cfg.stem_channels > 0,
              1 <= cfg.stem_stages <= 4, cfg.mel_bins > 0, cfg.hop_length > 0, cfg.window_length >= 2,
              cfg.window_length <= n <= 1024, _power_of_two(n)]
    if not all(checks):
        raise ArchiveError("speech hyperparameters out of range")
    layout = speech_layout(cfg)
    raw_count = sum(1 for e in arc.entries if e.kind == KIND_RAW)
    if len(layout) + raw_count != len(arc.entries):
        raise ArchiveError(f"directory has {len(arc.entries)} entries, the model needs {len(layout)} + {raw_count}")
    for i, slot in enumerate(layout):
        e = arc.entries[i]
        if e.kind != slot.kind or list(e.dims) != list(slot.dims):
            raise ArchiveError(f"entry {i}: kind {e.kind} dims {e.dims}, expected kind {slot.kind} dims {slot.dims}")
    for i, slot in enumerate(layout):
        if slot.keys and slot.keys[0] in ("perm_up", "perm_mid"):
            perm = arc.floats(i).astype(np.int64)
            if perm.min() < 0 or perm.max() >= cfg.ffn_size:
                raise ArchiveError(f"{slot.keys[0]} out of range")
    if arc.vocabulary() is None:
        raise ArchiveError("no vocabulary entry")
    return cfg


def model_from_archive(buf: bytes):
    """A reference model holding the archive's (dequantised) weights, and the vocabulary blob."""
    from .network import LirraModel
    arc = read_archive(buf)
    cfg = check_speech(arc)
    model = LirraModel(cfg)
    state = model.state_dict()
    for i, slot in enumerate(speech_layout(cfg)):
        if not slot.keys:
            continue
        values = torch.from_numpy(arc.floats(i).astype(np.float32))
        if slot.keys[0] in ("perm_up", "perm_mid"):
            state[slot.keys[0]].copy_(values.long())
            continue
        per = values.reshape(len(slot.keys), -1)
        for key, part in zip(slot.keys, per):
            state[key].copy_(part.reshape(state[key].shape))
    model.load_state_dict(state)
    # The model keeps the archive's own codes and scales, where its codebook can express them.
    same_levels = np.array_equal(arc.codebook, CODEBOOK)
    for i, slot in enumerate(speech_layout(cfg)):
        if slot.kind != KIND_Q or not same_levels or arc.entries[i].code not in (0, 2, 3, 4):
            continue
        codes, scales = entry_codes(arc.entries[i])
        matrices = _matrices(model, slot)
        rows = len(codes) // len(matrices)
        for j, matrix in enumerate(matrices):
            part = slice(j * rows, (j + 1) * rows)
            matrix.keep_codes(torch.from_numpy(codes[part]), torch.from_numpy(scales[part].astype(np.float32)),
                              arc.entries[i].code)
    return model, arc.vocabulary()
