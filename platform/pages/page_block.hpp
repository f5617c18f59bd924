#pragma once

#include <cstddef>
#include <expected>

namespace orrin::platform {

// A read-write block of whole pages, reserved and committed in one call and
// released when the owner goes. Its contents start zeroed.
class PageBlock {
 public:
  // The large page size the streaming allocation aligns to and asks for.
  static constexpr std::size_t kLargePage = std::size_t{2} << 20;

  PageBlock() = default;
  ~PageBlock();
  PageBlock(PageBlock&& other) noexcept;
  PageBlock& operator=(PageBlock&& other) noexcept;
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;

  // Fails (with the requested size) when the system refuses the memory or
  // the size is zero.
  static std::expected<PageBlock, std::size_t> allocate(std::size_t bytes);

  // Like allocate, for data read in long streams: a block of at least one
  // large page starts on a large-page boundary and asks the system to back it
  // with large pages. That request is a hint; when the system declines, the
  // block works on ordinary pages.
  static std::expected<PageBlock, std::size_t> allocate_streamed(std::size_t bytes);

  std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  void reset();

 private:
  PageBlock(std::byte* data, std::size_t size, std::size_t mapped) : data_(data), size_(size), mapped_(mapped) {}
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;    // as requested
  std::size_t mapped_ = 0;  // as reserved, at least size_
};

}  // namespace orrin::platform
