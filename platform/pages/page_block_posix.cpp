/*
 * Maps private anonymous memory for PageBlock and unmaps it when the block is reset, destroyed or
 * assigned over. The streamed variant maps extra address space, trims it to large-page boundaries
 * and then asks for large pages. A move carries pointer, size and mapped length together and
 * leaves the source empty, so a mapping has one owner.
 */
#include <sys/mman.h>

#include <cstdint>
#include <utility>

#include "platform/pages/page_block.hpp"

namespace orrin::platform {

namespace {

void* map_anonymous(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

std::expected<PageBlock, std::size_t> PageBlock::allocate(std::size_t bytes) {
  if (bytes == 0) return std::unexpected(bytes);
  void* p = map_anonymous(bytes);
  if (p == nullptr) return std::unexpected(bytes);
  return PageBlock(static_cast<std::byte*>(p), bytes, bytes);
}

std::expected<PageBlock, std::size_t> PageBlock::allocate_streamed(std::size_t bytes) {
  if (bytes < kLargePage) return allocate(bytes);
  // Whole large pages, so the last one can be backed too; one spare page of
  // address space to find the boundary in, trimmed off again.
  const std::size_t length = (bytes + kLargePage - 1) / kLargePage * kLargePage;
  // For sizes near the top of the range, rounding up or adding the spare page wraps to a smaller
  // number; both are refused before mapping.
  if (length < bytes || length + kLargePage < length) return std::unexpected(bytes);
  void* p = map_anonymous(length + kLargePage);
  if (p == nullptr) return std::unexpected(bytes);
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  // A 5 MiB request has a length of 6 MiB and maps 8 MiB. If start lies 0.5 MiB past a boundary,
  // head is 1.5 MiB and the remaining 0.5 MiB is cut from the end. With start already aligned, the
  // whole spare page is cut there.
  const std::uintptr_t aligned = (start + kLargePage - 1) / kLargePage * kLargePage;
  const std::size_t head = aligned - start;
  if (head > 0) ::munmap(p, head);
  if (head < kLargePage) ::munmap(reinterpret_cast<void*>(aligned + length), kLargePage - head);
  auto* data = reinterpret_cast<std::byte*>(aligned);
  // Refusal (no transparent huge pages, or switched off) leaves ordinary pages.
  ::madvise(data, length, MADV_HUGEPAGE);
  return PageBlock(data, bytes, length);
}

void PageBlock::reset() {
  // The mapped length is needed here, since a streamed block can be longer than its size_.
  if (data_ != nullptr) ::munmap(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

PageBlock::~PageBlock() { reset(); }

PageBlock::PageBlock(PageBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

PageBlock& PageBlock::operator=(PageBlock&& other) noexcept {
  if (this != &other) {
    // The old mapping must be released before data_ and mapped_ are overwritten, or it could no
    // longer be unmapped.
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

}  // namespace orrin::platform
