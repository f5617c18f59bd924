// Reads frames from the input as a stream (first byte: how many bytes each
// read() may return; second byte: requests or replies) and decodes the whole
// input as one payload of each kind. Every decoded message must re-encode to
// exactly the bytes it was decoded from.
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

template <class Message>
void check_round_trip(const Message& message, std::span<const std::uint8_t> payload) {
  const std::vector<std::uint8_t> again = encode(message);
  // Trailing bytes after the message are ignored, so the encoding is a prefix.
  require(again.size() <= payload.size());
  require(std::memcmp(again.data(), payload.data(), again.size()) == 0);
  require(!debug_form(message).empty());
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
