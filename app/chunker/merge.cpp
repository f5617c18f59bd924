#include "app/chunker/merge.hpp"

#include <optional>
#include <string_view>

#include "text/utf8.hpp"

namespace orrin::chunker {
namespace {

constexpr float kSampleRate = 16000.0f;
constexpr float kBoundaryBeforeCut = 0.75f;  // half of the 1.5 s overlap

float boundary(const ChunkSpan& span) {
  return static_cast<float>(span.end) / kSampleRate - kBoundaryBeforeCut;
}

std::string piece_text(const ChunkResult& result, std::optional<float> lower, std::optional<float> upper) {
  const float offset = static_cast<float>(result.span.start) / kSampleRate;
  std::string text;
  for (const worker::Word& word : result.text.words) {
    const float midpoint =
        offset + static_cast<float>((static_cast<double>(word.start) + static_cast<double>(word.end)) * 0.5);
    if (lower && !(midpoint >= *lower)) continue;
    if (upper && !(midpoint < *upper)) continue;
    const std::string_view trimmed = utf8::trim_white_space(word.text);
    if (trimmed.empty()) continue;
    if (!text.empty()) text += ' ';
    text += trimmed;
  }
  return text;
}

}  // namespace

std::string merge(std::span<const ChunkResult> results) {
  std::string merged;
  const std::size_t n = results.size();
  for (std::size_t i = 0; i < n; ++i) {
    const ChunkResult& result = results[i];
    std::optional<float> lower, upper;
    if (i > 0 && results[i - 1].span.overlaps) lower = boundary(results[i - 1].span);
    if (i + 1 < n && result.span.overlaps) upper = boundary(result.span);

    const bool whole_text = n == 1 || (!lower && !upper) || result.text.words.empty();
    const std::string text = whole_text ? result.text.text : piece_text(result, lower, upper);
    const std::string_view trimmed = utf8::trim_white_space(text);
    if (trimmed.empty()) continue;
    if (!merged.empty()) merged += ' ';
    merged += trimmed;
  }
  return merged;
}

}  // namespace orrin::chunker
