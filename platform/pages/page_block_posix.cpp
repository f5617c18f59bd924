#include <sys/mman.h>

#include <utility>

#include "platform/pages/page_block.hpp"

namespace orrin::platform {

std::expected<PageBlock, std::size_t> PageBlock::allocate(std::size_t bytes) {
  if (bytes == 0) return std::unexpected(bytes);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return std::unexpected(bytes);
  return PageBlock(static_cast<std::byte*>(p), bytes);
}

void PageBlock::reset() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

PageBlock::~PageBlock() { reset(); }

PageBlock::PageBlock(PageBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageBlock& PageBlock::operator=(PageBlock&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace orrin::platform
