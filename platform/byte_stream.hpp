#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace orrin::platform {

struct IoError {
  enum class Kind { InvalidData, UnexpectedEof, Other };
  Kind kind = Kind::Other;
  std::string message;
};

// A blocking byte stream. read() returns the number of bytes read, 0 only at
// the end of the stream; write_all() writes everything or fails.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::expected<std::size_t, IoError> read(std::span<std::uint8_t> into) = 0;
};
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace orrin::platform
