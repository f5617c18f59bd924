#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "engine/compute/memory/sequence_memory.hpp"
#include "engine/model/speech_model.hpp"

namespace quenta {

// The model-level forms of the sequence operations: they act on the model's
// decoder memory and its bound hypothesis.

// Starts an utterance of up to n decoder positions.
[[nodiscard]] std::expected<void, ArenaError> begin_sequences(SpeechModel& model, std::int32_t n);

// Exchanges the model's bound hypothesis with `state`.
[[nodiscard]] std::expected<void, ArenaError> bind_sequence(SpeechModel& model, SequenceState& state);

// Makes `destination` a copy of `source` for its first n positions.
[[nodiscard]] std::expected<void, ArenaError> copy_sequence(SpeechModel& model, SequenceState& source,
                                                            SequenceState& destination, std::int32_t n);

// Builds every decoder layer's cross-attention memory from the encoder output
// of T positions.
void prepare_cross_memory(SpeechModel& model, std::span<const float> encoder_output, std::int32_t positions);

}  // namespace quenta
