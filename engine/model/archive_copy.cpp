/*
 * Copies the caller's archive bytes into a page block owned by the returned object, or gives
 * nullopt if allocation fails.
 */
#include "engine/model/archive_copy.hpp"

#include <cstring>

namespace quenta {

std::optional<ArchiveCopy> ArchiveCopy::of(std::span<const std::uint8_t> bytes) {
  auto block = orrin::platform::PageBlock::allocate_streamed(bytes.size());
  if (!block) return std::nullopt;
  std::memcpy(block->data(), bytes.data(), bytes.size());
  return ArchiveCopy(std::move(*block));
}

}  // namespace quenta
