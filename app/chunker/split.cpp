#include "app/chunker/split.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace orrin::chunker {
namespace {

float window_rms(std::span<const float> window) {
  float sum = 0.0f;
  for (const float sample : window) sum += sample * sample;
  return std::sqrt(sum / static_cast<float>(window.size()));
}

// The IEEE total order: -NaN < -inf < ... < -0 < +0 < ... < inf < +NaN.
std::int32_t total_order_key(float value) {
  auto bits = std::bit_cast<std::int32_t>(value);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace

std::optional<ChunkSpan> next_span(std::span<const float> samples, std::size_t start) {
  const std::size_t n = samples.size();
  if (start >= n) return std::nullopt;
  if (n - start <= kLongestPiece) return ChunkSpan{start, n, n, false};

  const std::size_t first = start + kShortestCut;
  const std::size_t search_end = std::min(n, start + kLongestPiece);
  const std::size_t candidates = (search_end - kWindow - first + kHop - 1) / kHop;
  std::size_t kept = first;
  float kept_rms = 0.0f;
  bool any = false;
  for (std::size_t k = 0; k < candidates; ++k) {
    const std::size_t at = first + kHop * k;
    if (at + kWindow > n) break;
    const float rms = window_rms(samples.subspan(at, kWindow));
    if (!any || total_order_key(rms) < total_order_key(kept_rms)) {
      kept = at;
      kept_rms = rms;
      any = true;
    }
  }

  const std::size_t cut = kept + kHop;
  if (kept_rms < kQuiet) return ChunkSpan{start, cut, cut, false};
  return ChunkSpan{start, cut, cut - kOverlap, true};
}

std::vector<ChunkSpan> split(std::span<const float> samples) {
  std::vector<ChunkSpan> spans;
  for (auto span = next_span(samples, 0); span; span = next_span(samples, span->next_start)) {
    spans.push_back(*span);
  }
  return spans;
}

}  // namespace orrin::chunker
