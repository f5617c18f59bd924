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

float piece_offset(const ChunkResult& result) { return static_cast<float>(result.span.start) / kSampleRate; }

// Whether the piece owns the word: its midpoint lies within the bounds.
bool owns(const worker::Word& word, float offset, std::optional<float> lower, std::optional<float> upper) {
  const float midpoint =
      offset + static_cast<float>((static_cast<double>(word.start) + static_cast<double>(word.end)) * 0.5);
  if (lower && !(midpoint >= *lower)) return false;
  if (upper && !(midpoint < *upper)) return false;
  return true;
}

struct Bounds {
  std::optional<float> lower, upper;
};

Bounds bounds_of(std::span<const ChunkResult> results, std::size_t i) {
  Bounds bounds;
  if (i > 0 && results[i - 1].span.overlaps) bounds.lower = boundary(results[i - 1].span);
  if (i + 1 < results.size() && results[i].span.overlaps) bounds.upper = boundary(results[i].span);
  return bounds;
}

std::string piece_text(const ChunkResult& result, std::optional<float> lower, std::optional<float> upper) {
  const float offset = piece_offset(result);
  std::string text;
  for (const worker::Word& word : result.text.words) {
    if (!owns(word, offset, lower, upper)) continue;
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
    const auto [lower, upper] = bounds_of(results, i);

    const bool whole_text = n == 1 || (!lower && !upper) || result.text.words.empty();
    const std::string text = whole_text ? result.text.text : piece_text(result, lower, upper);
    const std::string_view trimmed = utf8::trim_white_space(text);
    if (trimmed.empty()) continue;
    if (!merged.empty()) merged += ' ';
    merged += trimmed;
  }
  return merged;
}

std::vector<worker::Word> merged_words(std::span<const ChunkResult> results) {
  std::vector<worker::Word> words;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const float offset = piece_offset(results[i]);
    const auto [lower, upper] = bounds_of(results, i);
    for (const worker::Word& word : results[i].text.words) {
      if (!owns(word, offset, lower, upper)) continue;
      worker::Word placed = word;
      placed.start += offset;
      placed.end += offset;
      words.push_back(std::move(placed));
    }
  }
  return words;
}

}  // namespace orrin::chunker
