#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/worker/chunk_text.hpp"

namespace orrin::guard {

struct SplicedChunk {
  worker::ChunkText chunk;
  std::uint32_t stretches = 0;
};

// Replaces the short stretches of `first` around its forced words (indices,
// ascending) with what `second`, an unbiased decode of the same audio, heard
// there. The two word lists are lined up by a longest common subsequence of
// their normalised words; a gap between two anchors is replaced when it holds
// a forced word, at most 4 words of `first` and 1 to 4 words of `second`.
// Nothing when no gap qualifies.
std::optional<SplicedChunk> splice(const worker::ChunkText& first, const worker::ChunkText& second,
                                   const std::vector<std::size_t>& forced);

}  // namespace orrin::guard
