#include "engine/word_timing/teacher_forced.hpp"

#include <algorithm>
#include <cmath>

#include "engine/compute/decoder/decoder_step.hpp"
#include "engine/compute/decoder/sequences.hpp"

namespace quenta {
namespace {

// Softmax probability of `token` among ids 0 ... text_tokens - 1, the end token ruled out.
float token_probability(std::vector<float>& logits, std::int32_t token, std::int32_t text_tokens, std::int32_t end) {
  logits[static_cast<std::size_t>(end)] = -1e30f;
  const auto text = std::span(logits).first(static_cast<std::size_t>(text_tokens));
  const float m = *std::ranges::max_element(text);
  float sum = 0.0f;
  for (const float v : text) sum += std::exp(v - m);
  return std::exp(logits[static_cast<std::size_t>(token)] - m) / sum;
}

}  // namespace

std::expected<ForcedPass, ArenaError> teacher_forced_pass(SpeechModel& model, std::span<const std::int32_t> tokens,
                                                          std::int32_t language, SequenceState& state) {
  const auto limit = static_cast<std::int32_t>(std::min<std::uint32_t>(model.header.max_positions, INT32_MAX));
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(tokens.size(), INT32_MAX - 3));
  const std::int32_t text_tokens = model.params.first_language;
  const std::int32_t end = model.tokenizer.end_id();

  ForcedPass pass;
  pass.positions = std::min(n + 3, limit);
  pass.probabilities.assign(static_cast<std::size_t>(n), 0.0f);
  if (auto begun = begin_sequences(model, limit); !begun) return std::unexpected(begun.error());
  if (auto bound = bind_sequence(model, state); !bound) return std::unexpected(bound.error());

  SequenceState* const batch[] = {&state};
  std::vector<float> logits;
  for (std::int32_t u = 0; u < pass.positions; ++u) {
    std::int32_t input = end;
    if (u == 0) {
      input = model.tokenizer.start_id();
    } else if (u == 1) {
      input = text_tokens + language;
    } else if (u < n + 2) {
      input = tokens[static_cast<std::size_t>(u - 2)];
    }
    state.tokens.push_back(input);
    if (auto stepped = decode_step(model, batch, u, logits, &pass.attention); !stepped)
      return std::unexpected(stepped.error());
    if (u >= 1 && u <= n) {
      pass.probabilities[static_cast<std::size_t>(u - 1)] =
          token_probability(logits, tokens[static_cast<std::size_t>(u - 1)], text_tokens, end);
    }
  }
  return pass;
}

}  // namespace quenta
