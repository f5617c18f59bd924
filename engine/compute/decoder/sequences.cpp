#include "engine/compute/decoder/sequences.hpp"

#include <vector>

#include "engine/compute/memory/attention_cache.hpp"

namespace quenta {

std::expected<void, ArenaError> begin_sequences(SpeechModel& model, std::int32_t n) {
  return begin_sequences(model.memory, n);
}

std::expected<void, ArenaError> bind_sequence(SpeechModel& model, SequenceState& state) {
  return bind_sequence(model.memory, state);
}

std::expected<void, ArenaError> copy_sequence(SpeechModel& model, SequenceState& source, SequenceState& destination,
                                              std::int32_t n) {
  return copy_sequence(model.memory, source, destination, n);
}

void prepare_cross_memory(SpeechModel& model, std::span<const float> encoder_output, std::int32_t positions) {
  std::vector<CrossLayerWeights> layers;
  layers.reserve(model.decoder.size());
  for (const DecoderLayer& d : model.decoder)
    layers.push_back({.keys = &d.wk_cross, .values = &d.wv_cross, .key_norm = d.cross_k_norm});
  prepare_cross_memory(model.kernels, model.caches, layers, model.cross_position_gain, encoder_output.data(),
                       positions, static_cast<std::int32_t>(model.header.width),
                       static_cast<std::int32_t>(model.header.heads));
  DecoderWork& w = model.decoder_work;
  std::int32_t* list = w.cross_positions.reserve(static_cast<std::size_t>(positions));
  for (std::int32_t t = 0; t < positions; ++t) list[t] = t;
  w.cross_length = positions;
}

}  // namespace quenta
