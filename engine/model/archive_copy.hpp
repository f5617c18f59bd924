#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "platform/pages/page_block.hpp"

namespace quenta {

// The engine's own copy of a weight archive. Quantised matrices are read in
// place from it, so it sits on whole pages (the archive's 64-byte tensor
// alignment holds in memory too), and a large archive on large pages, which
// keeps the weight streams of the kernels off the page walker.
class ArchiveCopy {
 public:
  ArchiveCopy() = default;

  // Empty when the system refuses the memory or there are no bytes.
  static std::optional<ArchiveCopy> of(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(block_.data()), block_.size()};
  }

 private:
  explicit ArchiveCopy(orrin::platform::PageBlock block) : block_(std::move(block)) {}
  orrin::platform::PageBlock block_;
};

}  // namespace quenta
