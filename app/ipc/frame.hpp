#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/ipc/messages.hpp"
#include "platform/byte_stream.hpp"

namespace orrin::ipc {

// The frame layer reads and writes the operating system's byte streams.
using platform::ByteSink;
using platform::ByteSource;
using platform::IoError;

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
