#include "platform/fd_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include "platform/os_error.hpp"

namespace orrin::platform {

std::expected<std::size_t, IoError> FdSource::read(std::span<std::uint8_t> into) {
  if (into.empty()) return 0;
  if (begin_ == end_) {
    // A request at least as large as the buffer bypasses it.
    std::uint8_t* target = into.size() >= buffer_.size() ? into.data() : buffer_.data();
    const std::size_t capacity = into.size() >= buffer_.size() ? into.size() : buffer_.size();
    ssize_t got;
    do {
      got = ::read(fd_, target, capacity);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(IoError{IoError::Kind::Other, os_error_text(errno)});
    if (target == into.data()) return static_cast<std::size_t>(got);
    begin_ = 0;
    end_ = static_cast<std::size_t>(got);
    if (got == 0) return 0;
  }
  const std::size_t count = std::min(into.size(), end_ - begin_);
  std::memcpy(into.data(), buffer_.data() + begin_, count);
  begin_ += count;
  return count;
}

void ignore_broken_pipe_signal() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

FdSink::FdSink(int fd) : fd_(fd) { ignore_broken_pipe_signal(); }

// owned_ is declared before fd_ and so is initialised first; fd_ depends on that order.
FdSink::FdSink(UniqueFd owned) : owned_(std::move(owned)), fd_(owned_.get()) {
  ignore_broken_pipe_signal();
}

std::expected<void, IoError> FdSink::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd_, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError{IoError::Kind::Other, os_error_text(errno)});
    }
    if (wrote == 0) {
      return std::unexpected(IoError{IoError::Kind::Other, "failed to write whole buffer"});
    }
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return {};
}

}  // namespace orrin::platform
