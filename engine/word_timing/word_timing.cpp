#include "engine/word_timing/word_timing.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/word_timing/alignment.hpp"
#include "engine/word_timing/teacher_forced.hpp"
#include "engine/word_timing/word_grouping.hpp"

namespace quenta {
namespace {

constexpr double kSampleRate = 16000.0;

bool bears_words(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
  });
}

// The decoder position that predicts the first token carrying a letter,
// digit or non-ASCII byte (the last token when none before it does).
std::int32_t first_word_position(const Tokenizer& tokenizer, const std::vector<std::int32_t>& tokens) {
  const std::size_t n = tokens.size();
  if (n <= 1) return 1;
  for (std::size_t k = 0; k + 1 < n; ++k)
    if (bears_words(tokenizer.token_text(tokens[k]))) return static_cast<std::int32_t>(k) + 1;
  return static_cast<std::int32_t>(n);
}

bool valid_input(const SpeechModel& model, const TranscribeResult& result) {
  const std::int32_t vocabulary = model.tokenizer.size();
  const std::int32_t language = model.params.first_language + result.language;
  return result.language >= 0 && language < vocabulary &&
         std::ranges::all_of(result.tokens, [&](std::int32_t t) { return t >= 0 && t < vocabulary; });
}

}  // namespace

std::vector<double> token_times(const std::vector<std::int32_t>& start_frames, std::size_t n,
                                double seconds_per_frame) {
  std::vector<double> times(n + 1, 0.0);
  if (start_frames.empty()) return times;
  for (std::size_t k = 0; k <= n; ++k)
    times[k] = static_cast<double>(start_frames[std::min(k, start_frames.size() - 1)]) * seconds_per_frame;
  return times;
}

std::expected<void, ArenaError> time_words(TranscribeResult& result, SpeechModel& model, std::int32_t frames,
                                           const ForcedPass* recorded) {
  result.words.clear();
  if (result.tokens.empty() || !valid_input(model, result)) return {};
  std::expected<ForcedPass, ArenaError> run;
  if (recorded == nullptr) {
    if (model.sequences.empty()) model.sequences.emplace_back();
    run = teacher_forced_pass(model, result.tokens, result.language, model.sequences.front());
    if (!run) return std::unexpected(run.error());
  }
  const ForcedPass* pass = recorded != nullptr ? recorded : &*run;

  const double spf = std::ldexp(static_cast<double>(model.params.hop_length), model.params.stem_stages) / kSampleRate;
  const std::int32_t q = pass->positions;
  const bool attended = frames >= 1 && pass->attention.size() % (static_cast<std::size_t>(q) * frames) == 0 &&
                        !pass->attention.empty();
  std::vector<std::int32_t> start_frames;
  if (attended && q >= 3) start_frames = dtw_start_frames(alignment_matrix(pass->attention, q, frames), q, frames);

  // The first word never starts more than a frame before the attention peak
  // of its first word-bearing token.
  const std::int32_t peak =
      attended ? peak_frame(pass->attention, q, frames, first_word_position(model.tokenizer, result.tokens)) : -1;
  const double floor = peak >= 0 ? (peak - 1) * spf : -spf;

  const std::size_t n = result.tokens.size();
  std::vector<std::string> texts;
  texts.reserve(n);
  for (const std::int32_t t : result.tokens) texts.push_back(model.tokenizer.token_text(t));
  result.words = group_words(texts, token_times(start_frames, n, spf), pass->probabilities, floor);
  return {};
}

}  // namespace quenta
