#include "engine/compute/encoder/encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/compute/blocks/feed_forward.hpp"
#include "engine/compute/blocks/streams.hpp"
#include "engine/compute/encoder/encoder_work.hpp"
#include "engine/compute/kernels/activation.hpp"
#include "engine/compute/kernels/attention.hpp"
#include "engine/compute/kernels/linear.hpp"
#include "engine/compute/kernels/norm.hpp"
#include "engine/compute/kernels/rope.hpp"
#include "engine/compute/kernels/weighted_sum.hpp"
#include "engine/compute/memory/attention_cache.hpp"

namespace quenta {
namespace {

struct Sizes {
  std::int32_t positions = 0;  // T'
  std::int32_t width = 0;      // d
  std::int32_t streams = 0;    // m
  std::int32_t heads = 0;      // H
  std::int32_t kv_heads = 0;   // Hkv
  std::int32_t dk = 0;
  std::int32_t dv = 0;
  std::int32_t kernel = 0;     // K of the depthwise convolution
  std::size_t row(std::int32_t n, std::int64_t t) const { return static_cast<std::size_t>(t) * static_cast<std::size_t>(n); }
};

// h += 0.5 * feed_forward(norm(h)) at every position.
void half_feed_forward(KernelContext& ctx, const FeedForwardRecord& ffn, const std::uint16_t* norm, EncoderWork& w,
                       const Sizes& z) {
  ctx.parallel.run(z.positions, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t) {
      float* h = w.h.data() + z.row(z.width, t);
      float* a = w.normed.data() + z.row(z.width, t);
      float* f = w.projected.data() + z.row(z.width, t);
      rms_norm(h, norm, a, z.width, ctx.features);
      feed_forward(ffn, a, f, ctx.features);
      for (std::int32_t e = 0; e < z.width; ++e) h[e] += 0.5f * f[e];
    }
  });
}

void self_attention(SpeechModel& model, const EncoderLayer& layer, EncoderWork& w, const Sizes& z) {
  KernelContext& ctx = model.kernels;
  const std::int32_t T = z.positions, d = z.width;
  ctx.parallel.run(T, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t)
      rms_norm(w.h.data() + z.row(d, t), layer.attn_norm, w.normed.data() + z.row(d, t), d, ctx.features);
  });
  const QuantMatrix* matrices[] = {&layer.wq, &layer.wk, &layer.wv, &layer.wg};
  float* outputs[] = {w.queries.data(), w.keys.data(), w.values.data(), w.gates.data()};
  linear_shared(ctx, w.normed.data(), T, matrices, outputs, 4);

  const std::int32_t q_row = z.heads * z.dk, k_row = z.kv_heads * z.dk, v_row = z.kv_heads * z.dv;
  const CacheView cache = model.caches.encoder.view();
  ctx.parallel.run(T, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t) {
      const auto position = static_cast<int>(t);
      float* q = w.queries.data() + z.row(q_row, t);
      for (std::int32_t h = 0; h < z.heads; ++h) {
        float* head = q + static_cast<std::size_t>(h) * z.dk;
        rms_norm(head, layer.q_norm, head, z.dk, ctx.features);
        rope_rotate(model.rotary, head, z.dk, position);
      }
      float* k = w.keys.data() + z.row(k_row, t);
      float* v = w.values.data() + z.row(v_row, t);
      for (std::int32_t h = 0; h < z.kv_heads; ++h) {
        float* head = k + static_cast<std::size_t>(h) * z.dk;
        rms_norm(head, layer.k_norm, head, z.dk, ctx.features);
        rope_rotate(model.rotary, head, z.dk, position);
        cache_store(ctx, cache, position, h, head, v + static_cast<std::size_t>(h) * z.dv);
      }
    }
  });

  const float scale = 1.0f / std::sqrt(static_cast<float>(z.dk));
  const std::int32_t group = z.heads / z.kv_heads;
  const std::int32_t out_row = z.heads * z.dv;
  const int* keys = w.positions.data();
  ctx.parallel.run(T, [&](std::int64_t begin, std::int64_t end) {
    // Every head's queries of the range's positions in one call: they share the value rows they read.
    const auto rows = static_cast<int>(end - begin);
    float* q = w.queries.data() + z.row(q_row, begin);
    float* out = w.attended.data() + z.row(out_row, begin);
    for (std::int32_t h = 0; h < z.heads; ++h)
      attend_rows(ctx, cache, h / group, keys, T, q + static_cast<std::size_t>(h) * z.dk, q_row, rows, scale,
                  out + static_cast<std::size_t>(h) * z.dv, out_row);
    for (std::int64_t t = begin; t < end; ++t)
      sigmoid_gate(w.attended.data() + z.row(out_row, t), w.gates.data() + z.row(out_row, t), out_row, ctx.features);
  });
  linear(ctx, w.attended.data(), layer.wo, w.projected.data(), T);
}

void convolution_module(KernelContext& ctx, const EncoderLayer& layer, EncoderWork& w, const Sizes& z) {
  const std::int32_t T = z.positions, d = z.width;
  linear(ctx, w.normed.data(), layer.conv_in, w.widened.data(), T);
  // The gated half in place of the first half of every widened row.
  ctx.parallel.run(T, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t) {
      float* u = w.widened.data() + z.row(2 * d, t);
      glu(u, u + d, d, ctx.features);
    }
  });
  const std::int32_t K = z.kernel, before = K / 2;
  const float* taps = layer.conv_depthwise.data();
  ctx.parallel.run(T, [&](std::int64_t begin, std::int64_t end) {
    thread_local std::vector<const float*> inputs, rows;
    inputs.resize(static_cast<std::size_t>(K));
    rows.resize(static_cast<std::size_t>(K));
    for (std::int64_t t = begin; t < end; ++t) {
      float* out = w.convolved.data() + z.row(d, t);
      int count = 0;
      for (std::int32_t i = 0; i < K; ++i) {
        const std::int64_t source = t + i - before;
        if (source < 0 || source >= T) continue;
        inputs[count] = w.widened.data() + z.row(2 * d, source);
        rows[count++] = taps + static_cast<std::size_t>(i) * d;
      }
      weighted_sum(inputs.data(), rows.data(), count, d, out, ctx.features);
      rms_norm(out, layer.conv_mid_norm, out, d, ctx.features);
      silu(out, d, ctx.features);
    }
  });
  linear(ctx, w.convolved.data(), layer.conv_out, w.projected.data(), T);
  ctx.parallel.run(T, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t) {
      float* h = w.h.data() + z.row(d, t);
      const float* r = w.projected.data() + z.row(d, t);
      for (std::int32_t e = 0; e < d; ++e) h[e] += r[e];
    }
  });
}

void encoder_layer(SpeechModel& model, const EncoderLayer& layer, std::int32_t own, EncoderWork& w, const Sizes& z) {
  KernelContext& ctx = model.kernels;
  const std::int32_t T = z.positions, d = z.width, md = z.streams * z.width;
  ctx.parallel.run(T, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t) {
      StreamCode code{.values = w.stream_codes.data() + z.row(md, t)};
      float* h = w.h.data() + z.row(d, t);
      streams_read(layer.mix, w.streams.data() + z.row(md, t), own, h, code, ctx.features);
      w.stream_scales.data()[t] = code.scale;
      w.stream_sums.data()[t] = code.sum;
      std::copy_n(h, d, w.h_before.data() + z.row(d, t));
    }
  });
  half_feed_forward(ctx, layer.ffn1, layer.ffn1_norm, w, z);
  self_attention(model, layer, w, z);
  const float attention_gain = logistic(layer.attn_gate);
  ctx.parallel.run(T, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t) {
      float* r = w.projected.data() + z.row(d, t);
      float* h = w.h.data() + z.row(d, t);
      rms_norm(r, layer.attn_post_norm, r, d, ctx.features);
      for (std::int32_t e = 0; e < d; ++e) h[e] += attention_gain * r[e];
      rms_norm(h, layer.conv_norm, w.normed.data() + z.row(d, t), d, ctx.features);
    }
  });
  convolution_module(ctx, layer, w, z);
  half_feed_forward(ctx, layer.ffn2, layer.ffn2_norm, w, z);
  ctx.parallel.run(T, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t) {
      const StreamCode code{.values = w.stream_codes.data() + z.row(md, t),
                            .scale = w.stream_scales.data()[t],
                            .sum = w.stream_sums.data()[t]};
      streams_write(layer.mix, code, own, w.h.data() + z.row(d, t), w.h_before.data() + z.row(d, t),
                    w.streams.data() + z.row(md, t), ctx.features);
    }
  });
}

void reserve(EncoderWork& w, const Sizes& z) {
  const auto T = static_cast<std::size_t>(z.positions);
  const auto d = static_cast<std::size_t>(z.width);
  const auto m = static_cast<std::size_t>(z.streams);
  w.streams.reserve(T * m * d);
  w.h.reserve(T * d);
  w.h_before.reserve(T * d);
  w.normed.reserve(T * d);
  w.queries.reserve(T * static_cast<std::size_t>(z.heads * z.dk));
  w.keys.reserve(T * static_cast<std::size_t>(z.kv_heads * z.dk));
  w.values.reserve(T * static_cast<std::size_t>(z.kv_heads * z.dv));
  w.gates.reserve(T * static_cast<std::size_t>(z.heads * z.dv));
  w.attended.reserve(T * static_cast<std::size_t>(z.heads * z.dv));
  w.projected.reserve(T * d);
  w.widened.reserve(T * 2 * d);
  w.convolved.reserve(T * d);
  w.stream_codes.reserve(T * m * d);
  w.stream_scales.reserve(T);
  w.stream_sums.reserve(T);
  std::int32_t* positions = w.positions.reserve(T);
  for (std::size_t t = 0; t < T; ++t) positions[t] = static_cast<std::int32_t>(t);
  w.output.reserve(T * d);
}

}  // namespace

StemWeights stem_weights(const SpeechModel& model) {
  StemWeights s;
  s.channels = model.params.stem_channels;
  s.stages = model.params.stem_stages;
  s.mel_bins = model.params.mel_bins;
  s.first = model.stem_first;
  s.depthwise.assign(model.stem_depthwise.begin(), model.stem_depthwise.end());
  for (const QuantMatrix& m : model.stem_pointwise) s.pointwise.push_back(&m);
  s.projection = &model.stem_projection;
  return s;
}

std::span<const float> encode(SpeechModel& model) {
  KernelContext& ctx = model.kernels;
  EncoderWork& w = model.encoder_work;
  const ArchiveHeader& hd = model.header;
  const Sizes z{.positions = stem_output_length(model.features.frame_count, model.params.stem_stages),
                .width = static_cast<std::int32_t>(hd.width),
                .streams = model.params.encoder_streams,
                .heads = static_cast<std::int32_t>(hd.heads),
                .kv_heads = static_cast<std::int32_t>(hd.kv_heads),
                .dk = static_cast<std::int32_t>(hd.qk_head_size),
                .dv = static_cast<std::int32_t>(hd.v_head_size),
                .kernel = model.params.conv_kernel};
  w.length = z.positions;
  if (z.positions == 0) return {};
  reserve(w, z);
  const std::int32_t T = z.positions, d = z.width, md = z.streams * z.width;

  const StemWeights stem = stem_weights(model);
  run_stem(ctx, stem, model.features.features.data(), model.features.frame_count, w.stem, w.h.data());
  ctx.parallel.run(T, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t)
      for (std::int32_t i = 0; i < z.streams; ++i)
        std::copy_n(w.h.data() + z.row(d, t), d, w.streams.data() + z.row(md, t) + static_cast<std::size_t>(i) * d);
  });
  rope_fill(model.rotary, 0, T);
  encoder_cache(model.caches, z.kv_heads, T);

  for (std::size_t l = 0; l < model.encoder.size(); ++l)
    encoder_layer(model, model.encoder[l], static_cast<std::int32_t>(l) % z.streams, w, z);

  ctx.parallel.run(T, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t t = begin; t < end; ++t)
      streams_output(w.streams.data() + z.row(md, t), z.streams, d, model.encoder_final_norm,
                     w.output.data() + z.row(d, t), ctx.features);
  });
  return {w.output.data(), static_cast<std::size_t>(T) * static_cast<std::size_t>(d)};
}

}  // namespace quenta
