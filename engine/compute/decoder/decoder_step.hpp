#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "engine/compute/memory/sequence_memory.hpp"
#include "engine/model/speech_model.hpp"

namespace quenta {

// Advances B hypotheses by position p: token p of each state's list is the
// input (every list holds at least p + 1 tokens); `logits` receives B x V
// values, row b for states[b]. With `attention_out`, the cross-attention
// probabilities of the upper half of the layers are appended (layer, then row,
// then head, T' values each). Fails only when a hypothesis has no cache block
// and none can be allocated.
[[nodiscard]] std::expected<void, ArenaError> decode_step(SpeechModel& model, std::span<SequenceState* const> states,
                                                          std::int32_t p, std::vector<float>& logits,
                                                          std::vector<float>* attention_out = nullptr);

// The same with row b's cross-attention probabilities of the upper half of
// the layers written to attention_rows[b] (layer, then head, T' values each),
// one pointer per state.
[[nodiscard]] std::expected<void, ArenaError> decode_step(SpeechModel& model, std::span<SequenceState* const> states,
                                                          std::int32_t p, std::vector<float>& logits,
                                                          std::span<float* const> attention_rows);

}  // namespace quenta
