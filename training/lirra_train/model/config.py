"""Hyperparameters of a Lirra speech model."""
import dataclasses
import json
from dataclasses import dataclass, field
from typing import List


def _pow2(x: int) -> bool:
    return x > 0 and (x & (x - 1)) == 0


@dataclass
class ModelConfig:
    vocab_size: int = 2007            # text tokens + language tokens
    first_language_id: int = 2000     # language tokens fill the end of the vocabulary
    width: int = 256
    heads: int = 4
    kv_heads: int = 4
    head_dim: int = 64                # query/key head size
    value_dim: int = 64
    decoder_layers: int = 4
    encoder_layers: int = 6
    ffn_size: int = 1024
    decoder_streams: int = 4
    encoder_streams: int = 4
    conv_kernel: int = 15
    stem_channels: int = 64
    stem_stages: int = 2
    mel_bins: int = 80
    fft_size: int = 512
    window_length: int = 400
    hop_length: int = 160
    max_positions: int = 448
    rope_base: float = 10000.0
    # optional decoder features
    short_conv: int = 0               # 0 or 3 taps
    local_window: int = 0             # 0 = every layer global
    global_mask: int = 0              # bit l: decoder layer l is global
    window_cap: int = 0
    cache_bits: int = 0               # 0 (8-bit caches) or 2, 3, 4
    ngram_rows: int = 0               # rows per slot (P)
    ngram_slot_width: int = 0
    ngram_slots: int = 0
    ngram_taps: int = 0
    ngram_spacing: int = 0
    ngram_seed_stride: int = 0
    ngram_orders: List[int] = field(default_factory=list)   # one order per group
    ngram_layers: List[int] = field(default_factory=list)   # one layer per memory
    weight_code: int = 4
    dropout: float = 0.0

    @property
    def ffn_split(self):
        s = self.ffn_size
        a = 1 << ((s - 1).bit_length() // 2)
        return a, s // a

    @property
    def stem_freq(self):
        f = self.mel_bins
        for _ in range(self.stem_stages):
            f = (f + 1) // 2
        return f

    def windows(self):
        """(global, local, memory) attention windows the engine derives from its
        per-sequence cache budget of 0xB80000 bytes; local is 0 without local layers."""
        budget = 0xB80000
        bits = self.cache_bits if self.cache_bits in (2, 3, 4) and _pow2(self.head_dim) and _pow2(self.value_dim) else 0
        kv = self.kv_heads * (self.head_dim + self.value_dim)
        bp = (kv if bits == 0 else bits * kv // 8) + self.kv_heads * 2 * 4
        g = len(self.ngram_layers) * (self.width + self.width // 32 * 4)
        layers = self.decoder_layers
        r = bin(self.global_mask & ((1 << layers) - 1)).count("1")
        n_ctx = self.max_positions
        if self.local_window:
            local = min(self.local_window, n_ctx)
            if r == 0:
                m = n_ctx
            else:
                rest = budget - (bp * (layers - r) + g) * local
                m = rest // (bp * r) if rest >= bp * r else 0
        else:
            local = 0
            div = bp * layers + g
            m = budget // div if div <= budget else 0
        if self.window_cap:
            m = min(m, self.window_cap)
            if local and self.window_cap < local:
                local = self.window_cap
        glob = min(n_ctx, max(160, 32 * (m // 32)))
        return glob, local, (local or glob)

    def layer_window(self, layer: int) -> int:
        glob, local, _ = self.windows()
        is_global = local == 0 or (self.global_mask >> layer) & 1
        return glob if is_global else local

    def to_json(self) -> str:
        return json.dumps(dataclasses.asdict(self), sort_keys=True)

    @classmethod
    def from_dict(cls, d):
        names = {f.name for f in dataclasses.fields(cls)}
        return cls(**{k: v for k, v in d.items() if k in names})
