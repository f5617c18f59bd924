#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/ipc/messages.hpp"

namespace orrin::ipc {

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

// One frame: a message, std::nullopt at a clean end of stream (including a
// header cut short), or an error (oversized length, cut payload, bad message).
std::expected<std::optional<Request>, IoError> read_request(ByteSource& source);
std::expected<std::optional<Reply>, IoError> read_reply(ByteSource& source);

// Encodes first, then writes the 4-byte length and the payload.
std::expected<void, IoError> write_frame(ByteSink& sink, const Request& request);
std::expected<void, IoError> write_frame(ByteSink& sink, const Reply& reply);

// The undecoded layer beneath the functions above.
// read_payload: the payload of one frame, std::nullopt at a clean end of
// stream. The buffer grows with the bytes that actually arrive, so a bogus
// length costs no more memory than the stream backs it with.
std::expected<std::optional<std::vector<std::uint8_t>>, IoError> read_payload(ByteSource& source);
// write_payload: the 4-byte length, then the payload; a payload that does not
// fit the length field is refused before anything is written.
std::expected<void, IoError> write_payload(ByteSink& sink, std::span<const std::uint8_t> payload);

}  // namespace orrin::ipc
