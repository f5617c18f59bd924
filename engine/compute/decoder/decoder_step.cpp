#include "engine/compute/decoder/decoder_step.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "engine/compute/blocks/feed_forward.hpp"
#include "engine/compute/blocks/streams.hpp"
#include "engine/compute/decoder/decoder_work.hpp"
#include "engine/compute/decoder/ngram_memory.hpp"
#include "engine/compute/kernels/activation.hpp"
#include "engine/compute/kernels/attention.hpp"
#include "engine/compute/kernels/dequantize.hpp"
#include "engine/compute/kernels/linear.hpp"
#include "engine/compute/kernels/norm.hpp"
#include "engine/compute/kernels/rope.hpp"

namespace quenta {
namespace {

struct Sizes {
  std::int32_t rows = 0;      // B
  std::int32_t width = 0;     // d
  std::int32_t streams = 0;   // m
  std::int32_t heads = 0;     // H
  std::int32_t kv_heads = 0;  // Hkv
  std::int32_t dk = 0;
  std::int32_t dv = 0;
  std::int32_t layers = 0;    // L
  std::int32_t memories = 0;  // K
  std::int32_t qkv() const { return heads * dk + kv_heads * dk + kv_heads * dv; }
  static std::size_t at(std::int32_t n, std::int64_t row) {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(n);
  }
};

// Below this many element steps a loop costs less than handing it to the
// pool: it runs on the caller (its chunks are independent, so the results are
// the same either way).
constexpr std::int64_t kDispatchFloor = 4096;

template <class F>
void run_rows(const Parallel& parallel, std::int64_t n, std::int64_t steps_per_item, F&& f) {
  if (n * steps_per_item < kDispatchFloor) {
    f(std::int64_t{0}, n);
    return;
  }
  parallel.run(n, std::forward<F>(f));
}

// Binds a hypothesis for the length of a scope and binds it back after.
class Bound {
 public:
  Bound(DecoderMemory& memory, SequenceState& state) : memory_(memory), state_(state) {
    ok_ = bind_sequence(memory_, state_).has_value() && memory_.bound.arena;
  }
  ~Bound() { (void)bind_sequence(memory_, state_); }
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;
  bool ok() const { return ok_; }

 private:
  DecoderMemory& memory_;
  SequenceState& state_;
  bool ok_ = false;
};

void reserve(DecoderWork& w, const Sizes& z) {
  const auto B = static_cast<std::size_t>(z.rows);
  const auto d = static_cast<std::size_t>(z.width);
  w.streams.reserve(B * static_cast<std::size_t>(z.streams) * d);
  w.h.reserve(B * d);
  w.h_before.reserve(B * d);
  w.normed.reserve(B * d);
  w.queries.reserve(B * static_cast<std::size_t>(z.heads * z.dk));
  w.keys.reserve(B * static_cast<std::size_t>(z.kv_heads * z.dk));
  w.values.reserve(B * static_cast<std::size_t>(z.kv_heads * z.dv));
  w.gates.reserve(B * static_cast<std::size_t>(z.heads * z.dv));
  w.attended.reserve(B * static_cast<std::size_t>(z.heads * z.dv));
  w.projected.reserve(B * d);
  w.cross_queries.reserve(B * static_cast<std::size_t>(z.heads * z.dk));
  w.cross_gates.reserve(B * static_cast<std::size_t>(z.heads * z.dv));
  w.memory_keys.reserve(static_cast<std::size_t>(z.memories) * B * d);
  w.memory_values.reserve(static_cast<std::size_t>(z.memories) * B * d);
  w.stream_codes.reserve(B * static_cast<std::size_t>(z.streams) * d);
  w.stream_scales.reserve(B);
  w.stream_sums.reserve(B);
  w.final_rows.reserve(B * d);
}

// The short causal convolution over n channels of Q|K|V starting at channel
// `first`: tap row 0 multiplies this position, rows 1 and 2 the two before
// (kept in the state, which then moves on by one position).
void short_convolution(const std::vector<float>& taps, std::int32_t channels, std::int32_t first, std::int32_t n,
                       float* x, float* state) {
  float* previous = state + first;
  float* before = state + channels + first;
  const float* w0 = taps.data() + first;
  const float* w1 = w0 + channels;
  const float* w2 = w1 + channels;
  for (std::int32_t c = 0; c < n; ++c) {
    const float now = x[c];
    x[c] = w0[c] * now + w1[c] * previous[c] + w2[c] * before[c];
    before[c] = previous[c];
    previous[c] = now;
  }
}

// Self-attention of every row at once, one task per (row, key/value head):
// the convolution of that head's channels, norms and rotation of its query
// heads and key, the cache store, the attention of its query heads over the
// layer's window and their gate. Each row's cache regions were gathered while
// it was bound, so the rows need no binding here.
void self_attention(SpeechModel& model, std::span<SequenceState* const> states, std::int32_t layer, std::int32_t p,
                    const Sizes& z) {
  KernelContext& ctx = model.kernels;
  DecoderWork& w = model.decoder_work;
  DecoderMemory& memory = model.memory;
  const DecoderLayer& weights = model.decoder[static_cast<std::size_t>(layer)];
  const std::int32_t qn = z.heads * z.dk, kn = z.kv_heads * z.dk, vn = z.kv_heads * z.dv;
  const std::int32_t channels = z.qkv();
  const std::int32_t group = z.heads / z.kv_heads;
  const std::int32_t window = layer_window(memory, layer);
  const int slot = cache_slot(p, window);
  std::int32_t* keys = w.window.reserve(static_cast<std::size_t>(std::max(window, 1)));
  const std::int32_t count = window_keys(layer_slots(memory, layer), p, window, keys);
  const float scale = 1.0f / std::sqrt(static_cast<float>(z.dk));
  const std::int32_t out_row = z.heads * z.dv;
  const bool convolve = !weights.short_conv.empty();
  ctx.parallel.run(static_cast<std::int64_t>(z.rows) * z.kv_heads, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t item = begin; item < end; ++item) {
      const auto b = static_cast<std::int32_t>(item / z.kv_heads);
      const auto g = static_cast<std::int32_t>(item % z.kv_heads);
      float* q = w.queries.data() + Sizes::at(qn, b) + static_cast<std::size_t>(g) * group * z.dk;
      float* k = w.keys.data() + Sizes::at(kn, b) + static_cast<std::size_t>(g) * z.dk;
      float* v = w.values.data() + Sizes::at(vn, b) + static_cast<std::size_t>(g) * z.dv;
      if (convolve) {
        float* state = states[static_cast<std::size_t>(b)]->conv_state.data() + Sizes::at(2 * channels, layer);
        short_convolution(weights.short_conv, channels, g * group * z.dk, group * z.dk, q, state);
        short_convolution(weights.short_conv, channels, qn + g * z.dk, z.dk, k, state);
        short_convolution(weights.short_conv, channels, qn + kn + g * z.dv, z.dv, v, state);
      }
      for (std::int32_t h = 0; h < group; ++h) {
        float* head = q + static_cast<std::size_t>(h) * z.dk;
        rms_norm(head, weights.q_norm, head, z.dk, ctx.features);
        rope_rotate(model.rotary, head, z.dk, p);
      }
      rms_norm(k, weights.k_norm, k, z.dk, ctx.features);
      rope_rotate(model.rotary, k, z.dk, p);
      const CacheView& cache = w.row_caches[Sizes::at(z.layers, b) + static_cast<std::size_t>(layer)];
      cache_store(ctx, cache, slot, g, k, v);
      const std::size_t first_out = Sizes::at(out_row, b) + static_cast<std::size_t>(g) * group * z.dv;
      float* out = w.attended.data() + first_out;
      attend_rows(ctx, cache, g, keys, count, q, static_cast<std::size_t>(z.dk), group, scale, out,
                  static_cast<std::size_t>(z.dv));
      sigmoid_gate(out, w.gates.data() + first_out, group * z.dv, ctx.features);
    }
  });
}

// Where a step's cross-attention probabilities go: row b's (layer l, head h)
// block of T' values at rows[b] + (l - L/2) x layer_stride + h x T'; none
// without rows.
struct AttentionRows {
  std::span<float* const> rows;
  std::size_t layer_stride = 0;
};

void cross_attention(SpeechModel& model, std::int32_t layer, const Sizes& z, const AttentionRows& attention) {
  KernelContext& ctx = model.kernels;
  DecoderWork& w = model.decoder_work;
  const DecoderLayer& weights = model.decoder[static_cast<std::size_t>(layer)];
  const QuantMatrix* matrices[] = {&weights.wq_cross, &weights.wg_cross};
  float* outputs[] = {w.cross_queries.data(), w.cross_gates.data()};
  linear_shared(ctx, w.normed.data(), z.rows, matrices, outputs, 2);

  const CacheView cache = model.caches.cross[static_cast<std::size_t>(layer)].view();
  const std::int32_t positions = w.cross_length;
  // Per head, each row's destination of this layer.
  const bool recorded = !attention.rows.empty() && layer >= z.layers / 2;
  float** destinations = nullptr;
  if (recorded) {
    destinations = w.probability_rows.reserve(static_cast<std::size_t>(z.heads) * z.rows);
    const std::size_t layer_start = static_cast<std::size_t>(layer - z.layers / 2) * attention.layer_stride;
    for (std::int32_t h = 0; h < z.heads; ++h)
      for (std::int32_t b = 0; b < z.rows; ++b)
        destinations[Sizes::at(z.rows, h) + static_cast<std::size_t>(b)] =
            attention.rows[static_cast<std::size_t>(b)] + layer_start + Sizes::at(positions, h);
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(z.dk));
  const std::int32_t out_row = z.heads * z.dv;
  // Per head, all hypotheses in one call: they share the value rows they read;
  // then the head's gate in every row.
  ctx.parallel.run(z.heads, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t h = begin; h < end; ++h) {
      float* q = w.cross_queries.data() + static_cast<std::size_t>(h) * z.dk;
      for (std::int32_t b = 0; b < z.rows; ++b) {
        float* row = q + Sizes::at(z.heads * z.dk, b);
        rms_norm(row, weights.cross_q_norm, row, z.dk, ctx.features);
      }
      float* const out = w.attended.data() + static_cast<std::size_t>(h) * z.dv;
      if (recorded) {
        attend_rows_into(ctx, cache, static_cast<int>(h), w.cross_positions.data(), positions, q,
                         Sizes::at(z.heads * z.dk, 1), z.rows, scale, out, Sizes::at(out_row, 1),
                         destinations + Sizes::at(z.rows, h));
      } else {
        attend_rows(ctx, cache, static_cast<int>(h), w.cross_positions.data(), positions, q,
                    Sizes::at(z.heads * z.dk, 1), z.rows, scale, out, Sizes::at(out_row, 1));
      }
      for (std::int32_t b = 0; b < z.rows; ++b) {
        const std::size_t at = Sizes::at(out_row, b) + static_cast<std::size_t>(h) * z.dv;
        sigmoid_gate(w.attended.data() + at, w.cross_gates.data() + at, z.dv, ctx.features);
      }
    }
  });
}

// Row b's start of a layer: the layer input from the streams, the n-gram
// memories injected at this layer, and the attention norm.
void enter_layer(SpeechModel& model, std::int32_t layer, std::int64_t b, const Sizes& z) {
  KernelContext& ctx = model.kernels;
  DecoderWork& w = model.decoder_work;
  const DecoderLayer& weights = model.decoder[static_cast<std::size_t>(layer)];
  const std::int32_t d = z.width, md = z.streams * z.width;
  StreamCode code{.values = w.stream_codes.data() + Sizes::at(md, b)};
  float* h = w.h.data() + Sizes::at(d, b);
  streams_read(weights.mix, w.streams.data() + Sizes::at(md, b), layer % z.streams, h, code, ctx.features);
  w.stream_scales.data()[b] = code.scale;
  w.stream_sums.data()[b] = code.sum;
  std::copy_n(h, d, w.h_before.data() + Sizes::at(d, b));
  const float inverse_root_width = 1.0f / std::sqrt(static_cast<float>(d));
  for (std::int32_t k = 0; k < z.memories; ++k) {
    if (static_cast<std::int32_t>(model.header.memory_layers[static_cast<std::size_t>(k)]) != layer) continue;
    const std::size_t row = Sizes::at(d, static_cast<std::int64_t>(k) * z.rows + b);
    // The row's normed and projected buffers are free until later in the layer.
    float* scaled_h = w.normed.data() + Sizes::at(d, b);
    float* scaled_key = w.projected.data() + Sizes::at(d, b);
    rms_scale(h, scaled_h, d, ctx.features);
    rms_scale(w.memory_keys.data() + row, scaled_key, d, ctx.features);
    float dot = 0.0f;
    for (std::int32_t e = 0; e < d; ++e) dot += scaled_h[e] * scaled_key[e];
    const float gamma = logistic(dot * inverse_root_width);
    const float* value = w.memory_values.data() + row;
    for (std::int32_t e = 0; e < d; ++e) h[e] += gamma * value[e];
  }
  rms_norm(h, weights.attn_norm, w.normed.data() + Sizes::at(d, b), d, ctx.features);
}

// Row b's end of a layer: the cross-attention residual, the feed-forward and
// the write back into the streams.
void leave_layer(SpeechModel& model, std::int32_t layer, std::int64_t b, const Sizes& z) {
  KernelContext& ctx = model.kernels;
  DecoderWork& w = model.decoder_work;
  const DecoderLayer& weights = model.decoder[static_cast<std::size_t>(layer)];
  const std::int32_t d = z.width, md = z.streams * z.width;
  const float cross_gain = logistic(weights.cross_gate);
  float* r = w.projected.data() + Sizes::at(d, b);
  float* h = w.h.data() + Sizes::at(d, b);
  float* f = w.normed.data() + Sizes::at(d, b);
  rms_norm(r, weights.cross_post_norm, r, d, ctx.features);
  for (std::int32_t e = 0; e < d; ++e) h[e] += cross_gain * r[e];
  rms_norm(h, weights.ffn_norm, f, d, ctx.features);
  feed_forward(weights.ffn, f, r, ctx.features);  // r is spent: it takes the feed-forward output
  for (std::int32_t e = 0; e < d; ++e) h[e] += r[e];
  const StreamCode code{.values = w.stream_codes.data() + Sizes::at(md, b),
                        .scale = w.stream_scales.data()[b],
                        .sum = w.stream_sums.data()[b]};
  streams_write(weights.mix, code, layer % z.streams, h, w.h_before.data() + Sizes::at(d, b),
                w.streams.data() + Sizes::at(md, b), ctx.features);
}

// A layer between enter_layer and leave_layer, all rows together: the
// projections, self-attention and cross-attention.
void attend_layer(SpeechModel& model, std::span<SequenceState* const> states, std::int32_t layer, std::int32_t p,
                  const Sizes& z, const AttentionRows& attention) {
  KernelContext& ctx = model.kernels;
  DecoderWork& w = model.decoder_work;
  const DecoderLayer& weights = model.decoder[static_cast<std::size_t>(layer)];
  const std::int32_t d = z.width;
  const QuantMatrix* matrices[] = {&weights.wq, &weights.wk, &weights.wv, &weights.wg};
  float* outputs[] = {w.queries.data(), w.keys.data(), w.values.data(), w.gates.data()};
  linear_shared(ctx, w.normed.data(), z.rows, matrices, outputs, 4);
  self_attention(model, states, layer, p, z);
  linear(ctx, w.attended.data(), weights.wo, w.projected.data(), z.rows);
  const float attention_gain = logistic(weights.attn_gate);
  run_rows(ctx.parallel, z.rows, 3 * d, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t b = begin; b < end; ++b) {
      float* r = w.projected.data() + Sizes::at(d, b);
      float* h = w.h.data() + Sizes::at(d, b);
      rms_norm(r, weights.attn_post_norm, r, d, ctx.features);
      for (std::int32_t e = 0; e < d; ++e) h[e] += attention_gain * r[e];
      rms_norm(h, weights.cross_norm, w.normed.data() + Sizes::at(d, b), d, ctx.features);
    }
  });
  cross_attention(model, layer, z, attention);
  linear(ctx, w.attended.data(), weights.wo_cross, w.projected.data(), z.rows);
}

std::expected<void, ArenaError> step(SpeechModel& model, std::span<SequenceState* const> states, std::int32_t p,
                                     std::vector<float>& logits, const AttentionRows& attention) {
  KernelContext& ctx = model.kernels;
  DecoderWork& w = model.decoder_work;
  const ArchiveHeader& hd = model.header;
  const Sizes z{.rows = static_cast<std::int32_t>(states.size()),
                .width = static_cast<std::int32_t>(hd.width),
                .streams = static_cast<std::int32_t>(hd.decoder_streams),
                .heads = static_cast<std::int32_t>(hd.heads),
                .kv_heads = static_cast<std::int32_t>(hd.kv_heads),
                .dk = static_cast<std::int32_t>(hd.qk_head_size),
                .dv = static_cast<std::int32_t>(hd.v_head_size),
                .layers = static_cast<std::int32_t>(hd.decoder_layers),
                .memories = static_cast<std::int32_t>(hd.memory_count)};
  logits.clear();
  if (z.rows == 0) return {};
  reserve(w, z);
  const std::int32_t d = z.width, md = z.streams * z.width;

  rope_fill(model.rotary, p, 1);
  record_position(model.memory, p);

  for (std::int32_t b = 0; b < z.rows; ++b) {
    SequenceState& state = *states[static_cast<std::size_t>(b)];
    if (hd.conv_taps != 0 && state.positions != p) std::ranges::fill(state.conv_state, 0.0f);
  }
  // Each hypothesis is bound once: its n-gram lookups, and the addresses of
  // its cache regions for the layers (its block stays where it is until it is
  // bound again).
  w.row_caches.resize(Sizes::at(z.layers, z.rows));
  for (std::int32_t b = 0; b < z.rows; ++b) {
    Bound bound(model.memory, *states[static_cast<std::size_t>(b)]);
    if (!bound.ok()) return std::unexpected(ArenaError{model.memory.layout.size});
    std::copy_n(model.memory.layer_caches.begin(), z.layers, w.row_caches.begin() + Sizes::at(z.layers, b));
    for (std::int32_t k = 0; k < z.memories; ++k) {
      if (hd.memory_layers[static_cast<std::size_t>(k)] >= hd.decoder_layers) continue;
      const std::size_t row = Sizes::at(d, static_cast<std::int64_t>(k) * z.rows + b);
      ngram_memory(model, k, p, w.memory_keys.data() + row, w.memory_values.data() + row);
    }
  }
  // The row steps between two layers (the end of one, the start of the next,
  // or the output row after the last) run as one parallel loop over the rows.
  const auto enter = [&](std::int32_t layer, std::int64_t b) {
    if (layer < z.layers) {
      enter_layer(model, layer, b, z);
    } else {
      streams_output(w.streams.data() + Sizes::at(md, b), z.streams, d, model.decoder_final_norm,
                     w.final_rows.data() + Sizes::at(d, b), ctx.features);
    }
  };
  const float root_width = std::sqrt(static_cast<float>(d));
  ctx.parallel.run(z.rows, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t b = begin; b < end; ++b) {
      float* x = w.streams.data() + Sizes::at(md, b);
      const std::int32_t token = states[static_cast<std::size_t>(b)]->tokens[static_cast<std::size_t>(p)];
      dequantize_row(model.levels, model.token_embedding, token, x, ctx.features);
      for (std::int32_t e = 0; e < d; ++e) x[e] *= root_width;
      for (std::int32_t i = 1; i < z.streams; ++i) std::copy_n(x, d, x + static_cast<std::size_t>(i) * d);
      enter(0, b);
    }
  });
  for (std::int32_t layer = 0; layer < z.layers; ++layer) {
    attend_layer(model, states, layer, p, z, attention);
    ctx.parallel.run(z.rows, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t b = begin; b < end; ++b) {
        leave_layer(model, layer, b, z);
        enter(layer + 1, b);
      }
    });
  }
  if (hd.conv_taps != 0) {
    for (SequenceState* state : states) state->positions = p + 1;
  }
  logits.resize(static_cast<std::size_t>(z.rows) * model.token_embedding.rows);
  linear(ctx, w.final_rows.data(), model.token_embedding, logits.data(), z.rows);
  return {};
}

}  // namespace

std::expected<void, ArenaError> decode_step(SpeechModel& model, std::span<SequenceState* const> states,
                                            std::int32_t p, std::vector<float>& logits,
                                            std::vector<float>* attention_out) {
  if (attention_out == nullptr || states.empty()) return step(model, states, p, logits, {});
  // Appended in layer, then row, then head order.
  const ArchiveHeader& hd = model.header;
  const std::size_t block = static_cast<std::size_t>(hd.heads) * static_cast<std::size_t>(model.decoder_work.cross_length);
  const std::size_t layers = hd.decoder_layers - hd.decoder_layers / 2;
  const std::size_t start = attention_out->size();
  attention_out->resize(start + layers * states.size() * block);
  std::vector<float*> rows(states.size());
  for (std::size_t b = 0; b < rows.size(); ++b) rows[b] = attention_out->data() + start + b * block;
  return step(model, states, p, logits, {.rows = rows, .layer_stride = states.size() * block});
}

std::expected<void, ArenaError> decode_step(SpeechModel& model, std::span<SequenceState* const> states,
                                            std::int32_t p, std::vector<float>& logits,
                                            std::span<float* const> attention_rows) {
  const ArchiveHeader& hd = model.header;
  const std::size_t block = static_cast<std::size_t>(hd.heads) * static_cast<std::size_t>(model.decoder_work.cross_length);
  return step(model, states, p, logits, {.rows = attention_rows, .layer_stride = block});
}

}  // namespace quenta
