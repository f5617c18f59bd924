#pragma once

#include <span>
#include <string>
#include <vector>

#include "app/chunker/chunk_span.hpp"
#include "app/worker/chunk_text.hpp"

namespace orrin::chunker {

// The transcript of one piece; its word times count from the piece's start.
struct ChunkResult {
  worker::ChunkText text;
  ChunkSpan span;
};

// One text from the pieces' transcripts, in order. Where two pieces overlap,
// a word belongs to the earlier piece when its midpoint lies more than 0.75 s
// before that piece's cut, else to the later one, so it is counted once.
std::string merge(std::span<const ChunkResult> results);

// The words of the pieces, in order, each counted once by the same rule as
// merge(), with times from the start of the recording.
std::vector<worker::Word> merged_words(std::span<const ChunkResult> results);

}  // namespace orrin::chunker
