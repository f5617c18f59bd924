#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "app/chunker/chunk_span.hpp"

namespace orrin::chunker {

inline constexpr std::size_t kLongestPiece = 448000;    // 28 s: the rest goes whole
inline constexpr std::size_t kShortestCut = 288000;     // 18 s: first candidate window
inline constexpr std::size_t kWindow = 1600;            // 0.1 s
inline constexpr std::size_t kHop = 800;                // 0.05 s
inline constexpr float kQuiet = 0.01f;                  // window root mean square
inline constexpr std::size_t kOverlap = 24000;          // 1.5 s when nothing is quiet

// The piece that begins at start: the rest when it is at most 28 s, else cut
// in the middle of the quietest 0.1 s window between 18 and 28 s in (the
// first of equals); when even that window is not quiet, the next piece
// starts 1.5 s before the cut. Nothing when start is at or past the end.
std::optional<ChunkSpan> next_span(std::span<const float> samples, std::size_t start);

// Pieces covering the whole recording, in order; none for an empty one.
std::vector<ChunkSpan> split(std::span<const float> samples);

}  // namespace orrin::chunker
