#pragma once

// Small random speech models and the steps that run them: features in, the
// encoder, the cross-attention memory and a set of decoding hypotheses.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/compute/decoder/decoder_step.hpp"
#include "engine/compute/decoder/sequences.hpp"
#include "engine/compute/encoder/encoder.hpp"
#include "engine/model/speech_model.hpp"
#include "tests/engine/support/archive_builder.hpp"

namespace quenta::pipeline_testing {

// The shapes a test chooses; the rest is the small valid layout of the
// archive builder (width 64, vocabulary of a few hundred tokens).
struct ModelShape {
  std::uint32_t stem_stages = 2;       // S
  std::uint32_t mel_bins = 8;          // M
  std::uint32_t stem_channels = 4;     // Nc
  std::uint32_t conv_kernel = 3;       // K
  std::uint32_t encoder_layers = 1;
  std::uint32_t encoder_streams = 2;   // m of the encoder
  std::uint32_t decoder_layers = 2;
  std::uint32_t decoder_streams = 2;
  std::uint32_t heads = 2;
  std::uint32_t kv_heads = 1;
  std::uint32_t conv_taps = 0;         // 3: the short convolution
  std::uint32_t memories = 0;          // n-gram memories, at layers k mod L
  std::uint32_t local_window = 0;      // 0: every layer global
  std::uint64_t global_mask = 1;       // with a local window: the global layers
  std::uint32_t cache_bits = 4;        // J; 0 for 8-bit caches
  std::optional<std::int32_t> projection_code = std::nullopt;  // one code for Q, K, V, G: the fused single-row path
  std::uint32_t seed = 1;
};

inline std::vector<std::uint8_t> random_archive(const ModelShape& s) {
  testing::SpeechArchiveLayout layout = testing::speech_layout(s.conv_taps, 0);
  ArchiveHeader& h = layout.header;
  h.decoder_layers = s.decoder_layers;
  h.decoder_streams = s.decoder_streams;
  h.heads = s.heads;
  h.kv_heads = s.kv_heads;
  h.local_window = s.local_window;
  h.global_layer_mask = s.global_mask;
  h.cache_code_bits = s.cache_bits;
  if (s.memories > 0) {
    // Two slots of 32 tile the width of 64: one unigram slot, one trigram.
    h.memory_count = s.memories;
    h.memory_rows = 3;
    h.memory_slot_width = 32;
    h.memory_slots = 2;
    h.memory_taps = 2;
    h.memory_tap_spacing = 1;
    h.memory_groups = 2;
    h.memory_orders = {1, 3, 0, 0};
    for (std::uint32_t k = 0; k < s.memories; ++k) h.memory_layers[k] = k % s.decoder_layers;
  }
  layout.hyper[3] = static_cast<float>(s.encoder_layers);
  layout.hyper[4] = static_cast<float>(s.encoder_streams);
  layout.hyper[5] = static_cast<float>(s.conv_kernel);
  layout.hyper[6] = static_cast<float>(s.stem_channels);
  layout.hyper[7] = static_cast<float>(s.stem_stages);
  layout.hyper[8] = static_cast<float>(s.mel_bins);
  layout.projection_code = s.projection_code;
  layout.seed = s.seed;
  return testing::speech_archive(layout).build();
}

inline std::unique_ptr<SpeechModel> load_model(std::span<const std::uint8_t> bytes, std::int32_t threads) {
  auto model = std::make_unique<SpeechModel>(threads);
  auto copy = ArchiveCopy::of(bytes);
  if (!copy || !model->load(std::move(*copy)) || !model->load_vocabulary()) return nullptr;
  return model;
}

// frames x M normalised-looking features (about unit variance).
inline std::vector<float> random_features(std::int32_t frames, std::int32_t mel_bins, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> f(static_cast<std::size_t>(frames) * static_cast<std::size_t>(mel_bins));
  for (float& v : f) v = n(rng);
  return f;
}

inline std::vector<float> encode_features(SpeechModel& model, const std::vector<float>& features,
                                          std::int32_t frames) {
  model.features.features = features;
  model.features.frame_count = frames;
  const std::span<const float> out = encode(model);
  return {out.begin(), out.end()};
}

// Largest |a - b| over the largest |b|: the error relative to the scale of
// the reference.
inline double relative_error(std::span<const float> a, std::span<const float> b) {
  double diff = 0.0, scale = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    diff = std::max(diff, static_cast<double>(std::fabs(a[i] - b[i])));
    scale = std::max(scale, static_cast<double>(std::fabs(b[i])));
  }
  return scale > 0.0 ? diff / scale : diff;
}

inline bool all_finite(std::span<const float> v) {
  return std::ranges::all_of(v, [](float x) { return std::isfinite(x); });
}

// Decoding over one utterance: the cross-attention memory of an encoder
// output and hypotheses stepped by position.
class Decoding {
 public:
  Decoding(SpeechModel& model, const std::vector<float>& encoder_output) : model_(model) {
    const auto width = static_cast<std::int32_t>(model.header.width);
    prepare_cross_memory(model, encoder_output, static_cast<std::int32_t>(encoder_output.size()) / width);
    restart();
  }

  // A new utterance: hypothesis 0 starts again with its cache block as it is
  // (stale contents included), every other one is dropped.
  void restart() {
    if (states_.empty()) {
      states_.push_back(std::make_unique<SequenceState>());
    } else {
      states_.resize(1);
      EXPECT_TRUE(bind_sequence(model_, *states_.front()));  // its block back into the model
    }
    EXPECT_TRUE(begin_sequences(model_, static_cast<std::int32_t>(model_.header.max_positions)));
    EXPECT_TRUE(bind_sequence(model_, *states_.front()));
  }

  SequenceState& state(std::size_t i) { return *states_.at(i); }
  std::size_t size() const { return states_.size(); }

  // A new hypothesis, a copy of hypothesis `source` for its first n positions.
  std::size_t branch(std::size_t source, std::int32_t n) {
    states_.push_back(std::make_unique<SequenceState>());
    EXPECT_TRUE(copy_sequence(model_, state(source), *states_.back(), n));
    return states_.size() - 1;
  }

  // Feeds `token` at position p to the listed hypotheses (their token lists
  // cut to p first) in one batch; their logits, row by row.
  std::vector<float> step(const std::vector<std::size_t>& which, std::int32_t p, std::int32_t token,
                          std::vector<float>* attention = nullptr) {
    return step(which, p, std::vector<std::int32_t>(which.size(), token), attention);
  }

  // The same with a token of its own for each listed hypothesis.
  std::vector<float> step(const std::vector<std::size_t>& which, std::int32_t p,
                          const std::vector<std::int32_t>& tokens, std::vector<float>* attention = nullptr) {
    std::vector<SequenceState*> batch;
    for (std::size_t r = 0; r < which.size(); ++r) {
      SequenceState& s = state(which[r]);
      s.tokens.resize(static_cast<std::size_t>(p));
      s.tokens.push_back(tokens[r]);
      batch.push_back(&s);
    }
    std::vector<float> logits;
    EXPECT_TRUE(decode_step(model_, batch, p, logits, attention));
    return logits;
  }

  std::int32_t vocabulary() const { return model_.token_embedding.rows; }

 private:
  SpeechModel& model_;
  std::vector<std::unique_ptr<SequenceState>> states_;
};

}  // namespace quenta::pipeline_testing
