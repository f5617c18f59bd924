#pragma once

#include <cstddef>

namespace orrin::chunker {

// One piece of a recording, in sample indices at 16 kHz.
struct ChunkSpan {
  std::size_t start = 0;
  std::size_t end = 0;         // one past the piece's last sample: the cut
  std::size_t next_start = 0;  // where the next piece begins: end, or 1.5 s before it
  bool overlaps = false;       // next_start < end
  bool operator==(const ChunkSpan&) const = default;
};

}  // namespace orrin::chunker
