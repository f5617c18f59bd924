#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "app/chunker/chunk_span.hpp"

namespace orrin::transcribe {

// One piece of a recording: where it lies, and its samples.
struct Piece {
  chunker::ChunkSpan span;  // sample indices from the start of the recording
  std::vector<float> samples;
};

// The chunker's split of a recording that arrives a block at a time: a piece
// is cut as soon as enough audio has come to place its cut where the split of
// the whole recording would, and only the audio from the next piece's start
// on is kept (at most 28 s and a block).
class PieceCutter {
 public:
  void append(std::span<const float> samples);
  // No more samples will come.
  void finish() { finished_ = true; }

  // The next piece, or nothing until more audio arrives (or, once finished,
  // when the recording is used up).
  std::optional<Piece> next();

 private:
  std::vector<float> held_;   // samples from base_ on
  std::size_t base_ = 0;      // recording index of held_[0]
  std::size_t start_ = 0;     // where the next piece begins
  bool finished_ = false;
};

}  // namespace orrin::transcribe
