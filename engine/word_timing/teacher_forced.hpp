#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "engine/compute/memory/sequence_memory.hpp"
#include "engine/model/speech_model.hpp"

namespace quenta {

// What the decoder says about a chosen token sequence when it is fed back
// position by position.
struct ForcedPass {
  std::vector<float> probabilities;  // per token; 0 for tokens beyond the positions run
  std::vector<float> attention;      // per position, heads x frames cross-attention weights
  std::int32_t positions = 0;        // min(n + 3, the model's maximum positions)
};

// Feeds start, the language token, the n tokens and the end token through
// the decoder on `state` (which gets a fresh sequence) for as many positions
// as the model allows, collecting each token's probability among the text
// tokens (the end token excluded) and the cross-attention of every position.
// Every token id and the language token must lie inside the vocabulary.
// Fails only when the sequence cannot get its cache block.
[[nodiscard]] std::expected<ForcedPass, ArenaError> teacher_forced_pass(SpeechModel& model,
                                                                        std::span<const std::int32_t> tokens,
                                                                        std::int32_t language, SequenceState& state);

// One position a search already ran for a hypothesis: the token fed, the
// logits and the cross-attention as one position of ForcedPass::attention.
struct ForcedPosition {
  std::int32_t input = 0;
  std::span<const float> logits;
  std::span<const float> attention;
};

// What teacher_forced_pass would collect, read from `positions` (the first
// position first) instead of running the decoder: nothing when they stop
// before the pass's last position or fed another token than the pass would.
std::optional<ForcedPass> pass_from_positions(const SpeechModel& model, std::span<const std::int32_t> tokens,
                                              std::int32_t language, std::span<const ForcedPosition> positions);

}  // namespace quenta
