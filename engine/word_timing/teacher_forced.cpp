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

// The positions of the pass and the token fed at each.
class ForcedInputs {
 public:
  ForcedInputs(const SpeechModel& model, std::span<const std::int32_t> tokens, std::int32_t language)
      : tokens_(tokens),
        count_(static_cast<std::int32_t>(std::min<std::size_t>(tokens.size(), INT32_MAX - 3))),
        positions_(std::min(count_ + 3, static_cast<std::int32_t>(
                                            std::min<std::uint32_t>(model.header.max_positions, INT32_MAX)))),
        start_(model.tokenizer.start_id()),
        language_(model.params.first_language + language),
        end_(model.tokenizer.end_id()) {}

  std::int32_t positions() const { return positions_; }
  std::int32_t count() const { return count_; }
  std::int32_t at(std::int32_t u) const {
    if (u == 0) return start_;
    if (u == 1) return language_;
    return u < count_ + 2 ? tokens_[static_cast<std::size_t>(u - 2)] : end_;
  }
  // Position u's logits give the probability of token u - 1.
  bool predicts_token(std::int32_t u) const { return u >= 1 && u <= count_; }
  std::int32_t predicted(std::int32_t u) const { return tokens_[static_cast<std::size_t>(u - 1)]; }

 private:
  std::span<const std::int32_t> tokens_;
  std::int32_t count_;
  std::int32_t positions_;
  std::int32_t start_, language_, end_;
};

}  // namespace

std::expected<ForcedPass, ArenaError> teacher_forced_pass(SpeechModel& model, std::span<const std::int32_t> tokens,
                                                          std::int32_t language, SequenceState& state) {
  const auto limit = static_cast<std::int32_t>(std::min<std::uint32_t>(model.header.max_positions, INT32_MAX));
  const ForcedInputs inputs(model, tokens, language);
  const std::int32_t text_tokens = model.params.first_language;
  const std::int32_t end = model.tokenizer.end_id();

  ForcedPass pass;
  pass.positions = inputs.positions();
  pass.probabilities.assign(static_cast<std::size_t>(inputs.count()), 0.0f);
  if (auto begun = begin_sequences(model, limit); !begun) return std::unexpected(begun.error());
  if (auto bound = bind_sequence(model, state); !bound) return std::unexpected(bound.error());

  SequenceState* const batch[] = {&state};
  std::vector<float> logits;
  for (std::int32_t u = 0; u < pass.positions; ++u) {
    state.tokens.push_back(inputs.at(u));
    if (auto stepped = decode_step(model, batch, u, logits, &pass.attention); !stepped)
      return std::unexpected(stepped.error());
    if (inputs.predicts_token(u))
      pass.probabilities[static_cast<std::size_t>(u - 1)] = token_probability(logits, inputs.predicted(u), text_tokens, end);
  }
  return pass;
}

std::optional<ForcedPass> pass_from_positions(const SpeechModel& model, std::span<const std::int32_t> tokens,
                                              std::int32_t language, std::span<const ForcedPosition> positions) {
  const ForcedInputs inputs(model, tokens, language);
  if (positions.size() < static_cast<std::size_t>(inputs.positions())) return std::nullopt;
  const std::int32_t text_tokens = model.params.first_language;
  const std::int32_t end = model.tokenizer.end_id();
  const auto vocabulary = static_cast<std::size_t>(model.token_embedding.rows);

  ForcedPass pass;
  pass.positions = inputs.positions();
  pass.probabilities.assign(static_cast<std::size_t>(inputs.count()), 0.0f);
  std::vector<float> logits;
  for (std::int32_t u = 0; u < pass.positions; ++u) {
    const ForcedPosition& at = positions[static_cast<std::size_t>(u)];
    if (at.input != inputs.at(u) || at.logits.size() != vocabulary) return std::nullopt;
    pass.attention.insert(pass.attention.end(), at.attention.begin(), at.attention.end());
    if (inputs.predicts_token(u)) {
      logits.assign(at.logits.begin(), at.logits.end());
      pass.probabilities[static_cast<std::size_t>(u - 1)] = token_probability(logits, inputs.predicted(u), text_tokens, end);
    }
  }
  return pass;
}

}  // namespace quenta
