/*
 * Moves messages over a byte stream as frames, each a 4-byte little-endian length followed by that
 * many payload bytes. Reading collects a whole payload before the codec sees it, and writing
 * encodes the whole message before the first byte leaves. The stream must stand at a frame's start
 * for each read, since nothing in the format marks a boundary to search for.
 */
#include "app/ipc/frame.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/core.h>

#include "app/ipc/codec.hpp"

namespace orrin::ipc {
namespace {

constexpr std::size_t kFirstReadStep = std::size_t{1} << 12;

// Reads until `into` is full or the stream ends; returns the bytes read.
std::expected<std::size_t, IoError> read_until_full(ByteSource& source, std::span<std::uint8_t> into) {
  std::size_t filled = 0;
  // A source may deliver fewer bytes than asked for, so reading goes on until the span is full; a
  // short total tells the caller that the stream ended.
  while (filled < into.size()) {
    auto got = source.read(into.subspan(filled));
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    filled += *got;
  }
  return filled;
}

template <class Message>
std::expected<std::optional<Message>, IoError> read_message(
    ByteSource& source, std::expected<Message, std::string> (*decode)(std::span<const std::uint8_t>)) {
  auto payload = read_payload(source);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // The outer level carries errors and the inner one the end of the stream, so an ended stream
  // passes through without being decoded.
  if (!*payload) return std::nullopt;
  auto message = decode(**payload);
  // The payload has been consumed by now, so after a bad message the stream stands at the next
  // frame's header.
  if (!message) return std::unexpected(IoError{IoError::Kind::InvalidData, std::move(message.error())});
  return std::move(*message);
}

}  // namespace

std::expected<std::optional<std::vector<std::uint8_t>>, IoError> read_payload(ByteSource& source) {
  std::array<std::uint8_t, 4> header{};
  auto got = read_until_full(source, header);
  if (!got) return std::unexpected(std::move(got.error()));
  if (*got < header.size()) return std::nullopt;  // a cut header is the end of the stream

  const std::uint32_t length = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                               std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
  // Refused before any payload byte is read, which leaves the stream in the middle of a frame.
  if (length > kFrameCap) {
    return std::unexpected(IoError{IoError::Kind::InvalidData,
                                   fmt::format("ipc frame length {} exceeds {} cap (stream desync?)", length, kFrameCap)});
  }

  std::vector<std::uint8_t> payload;
  while (payload.size() < length) {
    const std::size_t old_size = payload.size();
    // The buffer starts at 4096 bytes at most and doubles once it has been filled. A length of
    // 10000 is read in steps to 4096, 8192 and 10000; a length of 0 skips the loop and gives an
    // empty payload.
    payload.resize(std::min<std::size_t>(length, std::max(kFirstReadStep, 2 * old_size)));
    // Only the newly added tail is read into, after the bytes already received.
    auto read = read_until_full(source, std::span(payload).subspan(old_size));
    if (!read) return std::unexpected(std::move(read.error()));
    if (old_size + *read < payload.size()) {
      return std::unexpected(IoError{IoError::Kind::UnexpectedEof,
                                     fmt::format("ipc frame cut short: the stream ended after {} of {} payload bytes",
                                                 old_size + *read, length)});
    }
  }
  return payload;
}

std::expected<void, IoError> write_payload(ByteSink& sink, std::span<const std::uint8_t> payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(IoError{IoError::Kind::InvalidData, "ipc frame too large"});
  }
  const auto length = static_cast<std::uint32_t>(payload.size());
  const std::array<std::uint8_t, 4> header{
      static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
      static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
  // Header and payload are two separate writes, so nothing else may write to the sink between
  // them. If the header fails, the payload is not attempted.
  if (auto written = sink.write_all(header); !written) return written;
  return sink.write_all(payload);
}

std::expected<std::optional<Request>, IoError> read_request(ByteSource& source) {
  return read_message(source, decode_request);
}

std::expected<std::optional<Reply>, IoError> read_reply(ByteSource& source) {
  return read_message(source, decode_reply);
}

std::expected<void, IoError> write_frame(ByteSink& sink, const Request& request) {
  return write_payload(sink, encode(request));
}

std::expected<void, IoError> write_frame(ByteSink& sink, const Reply& reply) {
  return write_payload(sink, encode(reply));
}

}  // namespace orrin::ipc
