// Reads frames from the input as a stream (first byte: how many bytes each
// read() may return; second byte: requests or replies) and decodes the whole
// input as one payload of each kind. Every decoded message must re-encode to
// exactly the bytes it was decoded from, except a transcript's probability list,
// which the decoder fits to its words; its encoding must then decode to itself.
#include <cstdlib>
#include <cstring>

#include "app/ipc/codec.hpp"
#include "app/ipc/frame.hpp"
#include "tests/support/memory_stream.hpp"

namespace {

using namespace orrin::ipc;

void require(bool condition) {
  if (!condition) std::abort();
}

// Trailing bytes after the message are ignored, so the encoding is a prefix.
void require_prefix(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> payload) {
  require(bytes.size() <= payload.size());
  require(std::memcmp(bytes.data(), payload.data(), bytes.size()) == 0);
}

void check_round_trip(const Request& message, std::span<const std::uint8_t> payload) {
  require_prefix(encode(message), payload);
  require(!debug_form(message).empty());
}

void check_round_trip(const Reply& message, std::span<const std::uint8_t> payload) {
  const std::vector<std::uint8_t> again = encode(message);
  require(!debug_form(message).empty());
  const auto* done = std::get_if<Done>(&message);
  if (done == nullptr) {
    require_prefix(again, payload);
    return;
  }
  // The probability list is last: everything before its count is the input's.
  Done without_probabilities = *done;
  without_probabilities.text.probabilities.clear();
  const std::vector<std::uint8_t> head = encode(Reply{without_probabilities});
  require_prefix(std::span(head).first(head.size() - sizeof(std::uint64_t)), payload);
  const auto decoded_again = decode_reply(again);
  require(decoded_again && encode(*decoded_again) == again);  // bytes: NaN times compare unequal
}

template <class Message>
void read_all_frames(orrin::test::MemorySource& source,
                     std::expected<std::optional<Message>, IoError> (*read)(ByteSource&)) {
  for (;;) {
    auto frame = read(source);
    if (!frame || !*frame) return;
    const std::vector<std::uint8_t> payload = encode(**frame);
    require(payload.size() <= kFrameCap);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  if (auto request = decode_request(input)) check_round_trip(*request, input);
  if (auto reply = decode_reply(input)) check_round_trip(*reply, input);

  if (size < 2) return 0;
  const std::size_t max_read = data[0] == 0 ? SIZE_MAX : data[0];
  orrin::test::MemorySource source({data + 2, data + size}, max_read);
  if (data[1] & 1) {
    read_all_frames<Reply>(source, read_reply);
  } else {
    read_all_frames<Request>(source, read_request);
  }
  return 0;
}
