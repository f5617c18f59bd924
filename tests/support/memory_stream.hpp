/*
 * Implements the byte source and sink interfaces over vectors, so stream code can be tested
 * without descriptors, including short reads and failed writes.
 */
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "app/ipc/frame.hpp"

namespace orrin::test {

// Serves a fixed byte string, at most max_read bytes per read() call.
class MemorySource : public ipc::ByteSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes, std::size_t max_read = SIZE_MAX)
      : bytes_(std::move(bytes)), max_read_(max_read) {}

  std::expected<std::size_t, ipc::IoError> read(std::span<std::uint8_t> into) override {
    // The position never passes the end, so the subtraction cannot wrap. Ten bytes with max_read 4
    // come back as 4, 4, 2 and then 0, which marks the end.
    const std::size_t n = std::min({into.size(), bytes_.size() - pos_, max_read_});
    // An empty span or vector may hold a null pointer, which memcpy must not be given even for
    // zero bytes.
    if (n > 0) std::memcpy(into.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::size_t max_read_;
};

// Collects everything written; can be told to fail every write.
class MemorySink : public ipc::ByteSink {
 public:
  std::expected<void, ipc::IoError> write_all(std::span<const std::uint8_t> bytes) override {
    // Fails before storing anything, so bytes() still shows just the earlier successful writes.
    if (fail_) return std::unexpected(ipc::IoError{ipc::IoError::Kind::Other, "broken pipe"});
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  void fail_writes() { fail_ = true; }

 private:
  std::vector<std::uint8_t> bytes_;
  bool fail_ = false;
};

}  // namespace orrin::test
