#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "app/ipc/messages.hpp"

namespace orrin::ipc {

// Exact-size encoders: the payload of one frame, without the length header.
std::vector<std::uint8_t> encode(const Request& request);
std::vector<std::uint8_t> encode(const Reply& reply);

// Decoders of one payload; trailing bytes after a complete message are ignored.
// The error is the decoder's message.
std::expected<Request, std::string> decode_request(std::span<const std::uint8_t> payload);
std::expected<Reply, std::string> decode_reply(std::span<const std::uint8_t> payload);

// Debug forms, used in diagnostic texts (e.g. Failed { id: 99, reason: "cancelled" }).
std::string debug_form(const Request& request);
std::string debug_form(const Reply& reply);

}  // namespace orrin::ipc
