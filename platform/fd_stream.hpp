#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/byte_stream.hpp"
#include "platform/unique_fd.hpp"

namespace orrin::platform {

// Reads a descriptor through an 8192-byte buffer, retrying interrupted reads.
// Does not own the descriptor unless given a UniqueFd.
class FdSource final : public ByteSource {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  explicit FdSource(int fd) : fd_(fd) {}
  explicit FdSource(UniqueFd owned) : owned_(std::move(owned)), fd_(owned_.get()) {}

  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> into) override;

 private:
  UniqueFd owned_;
  int fd_;
  std::array<std::uint8_t, kBufferSize> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Writes everything to a descriptor, retrying interrupted and partial writes.
// A reader that has gone away is a write error, never a SIGPIPE death: the
// first sink made in a process sets SIGPIPE to be ignored.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd);
  explicit FdSink(UniqueFd owned);

  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) override;

  int fd() const { return fd_; }

 private:
  UniqueFd owned_;
  int fd_;
};

// Makes a write to a pipe without readers fail with EPIPE instead of killing
// the process. Idempotent.
void ignore_broken_pipe_signal();

}  // namespace orrin::platform
