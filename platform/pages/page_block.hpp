#pragma once

#include <cstddef>
#include <expected>

namespace orrin::platform {

// A read-write block of whole pages, reserved and committed in one call and
// released when the owner goes. Its contents start zeroed.
class PageBlock {
 public:
  PageBlock() = default;
  ~PageBlock();
  PageBlock(PageBlock&& other) noexcept;
  PageBlock& operator=(PageBlock&& other) noexcept;
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;

  // Fails (with the requested size) when the system refuses the memory or
  // the size is zero.
  static std::expected<PageBlock, std::size_t> allocate(std::size_t bytes);

  std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  void reset();

 private:
  PageBlock(std::byte* data, std::size_t size) : data_(data), size_(size) {}
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace orrin::platform
