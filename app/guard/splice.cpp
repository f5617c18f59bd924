#include "app/guard/splice.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "app/guard/normalise.hpp"
#include "text/utf8.hpp"

namespace orrin::guard {
namespace {

constexpr std::size_t kLongestStretch = 4;

std::vector<std::string> normalised_words(const worker::ChunkText& chunk) {
  std::vector<std::string> words;
  words.reserve(chunk.words.size());
  for (const auto& word : chunk.words) words.push_back(normalised(word.text));
  return words;
}

// Pairs (i, j) of equal words along one longest common subsequence, then (m, k).
std::vector<std::pair<std::size_t, std::size_t>> anchors(const std::vector<std::string>& a,
                                                         const std::vector<std::string>& b) {
  const std::size_t m = a.size(), k = b.size();
  // after[i][j]: the longest common subsequence of a[i..] and b[j..].
  std::vector<std::uint32_t> after((m + 1) * (k + 1), 0);
  const auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return after[i * (k + 1) + j]; };
  for (std::size_t i = m; i-- > 0;) {
    for (std::size_t j = k; j-- > 0;) {
      at(i, j) = a[i] == b[j] ? 1 + at(i + 1, j + 1) : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  std::size_t i = 0, j = 0;
  while (i < m && j < k) {
    if (a[i] == b[j]) {
      pairs.emplace_back(i++, j++);
    } else if (at(i + 1, j) >= at(i, j + 1)) {
      ++i;
    } else {
      ++j;
    }
  }
  pairs.emplace_back(m, k);
  return pairs;
}

struct Stretch {
  std::size_t a_begin, a_end, b_begin, b_end;
};

std::vector<Stretch> stretches(const std::vector<std::pair<std::size_t, std::size_t>>& pairs,
                               const std::vector<std::size_t>& forced) {
  std::vector<Stretch> out;
  std::size_t u = 0, v = 0;
  for (const auto& [i, j] : pairs) {
    const bool holds_forced = std::any_of(forced.begin(), forced.end(), [&](std::size_t f) { return f >= u && f < i; });
    if (holds_forced && i - u <= kLongestStretch && j - v >= 1 && j - v <= kLongestStretch) {
      out.push_back({u, i, v, j});
    }
    u = i + 1;
    v = j + 1;
  }
  return out;
}

}  // namespace

std::optional<SplicedChunk> splice(const worker::ChunkText& first, const worker::ChunkText& second,
                                   const std::vector<std::size_t>& forced) {
  const auto replaced = stretches(anchors(normalised_words(first), normalised_words(second)), forced);
  if (replaced.empty()) return std::nullopt;

  worker::ChunkText out;
  out.language = first.language;
  std::size_t copied = 0;
  for (const Stretch& s : replaced) {
    out.words.insert(out.words.end(), first.words.begin() + copied, first.words.begin() + s.a_begin);
    out.words.insert(out.words.end(), second.words.begin() + s.b_begin, second.words.begin() + s.b_end);
    copied = s.a_end;
  }
  out.words.insert(out.words.end(), first.words.begin() + copied, first.words.end());

  for (std::size_t i = 0; i < out.words.size(); ++i) {
    if (i > 0) out.text += ' ';
    out.text += utf8::trim_white_space(out.words[i].text);
  }
  for (const auto& word : out.words) {
    if (!word.confidence) continue;
    ipc::Confidence& confidence = out.confidence ? *out.confidence : out.confidence.emplace();
    confidence.log_sum += worker::log_probability_term(word.confidence->value);
    confidence.words = worker::saturating_increment(confidence.words);
  }
  return SplicedChunk{std::move(out), static_cast<std::uint32_t>(replaced.size())};
}

}  // namespace orrin::guard
