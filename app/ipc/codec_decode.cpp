#include <bit>
#include <cstring>

#include <fmt/core.h>

#include "app/ipc/codec.hpp"
#include "text/utf8.hpp"

namespace orrin::ipc {
namespace {

// Reads a payload front to back. The first failure is kept; after it every
// read yields a zero value, so loops over sequence counts end at once and the
// caller only checks the failure at the end.
class PayloadReader {
 public:
  explicit PayloadReader(std::span<const std::uint8_t> payload) : in_(payload) {}

  const std::optional<std::string>& failure() const { return failure_; }
  bool failed() const { return failure_.has_value(); }

  void fail(std::string message) {
    if (!failure_) failure_ = std::move(message);
  }

  std::uint8_t u8() { return static_cast<std::uint8_t>(little_endian<1>()); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little_endian<4>()); }
  std::uint64_t u64() { return little_endian<8>(); }
  float f32() { return std::bit_cast<float>(u32()); }
  double f64() { return std::bit_cast<double>(u64()); }

  std::string text() {
    // Remembered before the length is read, so a UTF-8 error names the offset of the length field,
    // not of the first character.
    const std::size_t at = pos_;
    const std::uint64_t size = u64();
    if (!take(size)) return {};
    // take() has already moved pos_ past the text, hence the subtraction. With the length field at
    // offset 0 and size 2, pos_ is 8 after the length and 10 after take(), so the text starts at
    // 10 - 2 = 8.
    std::string value(reinterpret_cast<const char*>(in_.data() + pos_ - size), size);
    if (!orrin::utf8::is_valid(value)) {
      fail(fmt::format("text at payload offset {} is not valid UTF-8", at));
      return {};
    }
    return value;
  }

  template <class T, class Get>
  std::optional<T> optional(Get get) {
    const std::size_t at = pos_;
    switch (u8()) {
      case 0:
        return std::nullopt;
      case 1:
        return get(*this);
      default:
        // A read past the end yields 0 and lands in case 0, so a tag that gets here was really
        // read and in_[at] is within bounds.
        if (!failed()) fail(fmt::format("optional tag {} at payload offset {} is not 0 or 1", in_[at], at));
        return std::nullopt;
    }
  }

  // Reads a sequence count and checks, before anything is allocated, that
  // that many elements of at least min_element_size bytes fit in the rest.
  std::uint64_t count(std::size_t min_element_size) {
    const std::size_t at = pos_;
    const std::uint64_t n = u64();
    // Dividing the rest avoids the overflow that n * min_element_size could have with a huge n.
    // With 40 bytes left and elements of at least 16 bytes, 40 / 16 = 2, so a count of 3 is
    // refused. min_element_size must not be zero.
    if (n > remaining() / min_element_size) {
      fail(fmt::format("sequence of {} elements at payload offset {} cannot fit in the {} bytes left", n,
                       at, remaining()));
      return 0;
    }
    return n;
  }

  template <class T, class Get>
  std::vector<T> sequence(std::size_t min_element_size, Get get) {
    const std::uint64_t n = count(min_element_size);
    std::vector<T> values;
    values.reserve(n);
    // Elements may be longer than their minimum, so the payload can still run out here; the loop
    // then stops and the partial vector is discarded with the message.
    for (std::uint64_t i = 0; i < n && !failed(); ++i) values.push_back(get(*this));
    return values;
  }

  std::vector<float> f32_array() {
    const std::uint64_t n = count(4);
    std::vector<float> values(n);
    // An empty vector may have a null data pointer, so the copy is skipped for it.
    if (n == 0) return values;
    if constexpr (std::endian::native == std::endian::little) {
      // count(4) has proved that 4 * n bytes remain, so this copy moves pos_ itself without going
      // through take().
      std::memcpy(values.data(), in_.data() + pos_, 4 * n);
      pos_ += 4 * n;
    } else {
      for (float& value : values) value = f32();
    }
    return values;
  }

  std::uint32_t variant_index(std::string_view type, std::uint32_t variant_count) {
    const std::uint32_t index = u32();
    if (!failed() && index >= variant_count) {
      fail(fmt::format("unknown {} variant index {} (there are {})", type, index, variant_count));
    }
    // An unknown index is returned as it is and reaches the caller's default branch. A cut index
    // reads as 0 and runs case 0, where each read yields zero.
    return index;
  }

 private:
  std::size_t remaining() const { return in_.size() - pos_; }

  bool take(std::uint64_t size) {
    if (failed()) return false;
    // Checked before pos_ moves, so pos_ never passes the end and remaining() cannot wrap around.
    if (size > remaining()) {
      fail(fmt::format("payload cut short: {} bytes needed at offset {}, {} left", size, pos_, remaining()));
      return false;
    }
    pos_ += size;
    return true;
  }

  template <std::size_t N>
  std::uint64_t little_endian() {
    if (!take(N)) return 0;
    std::uint64_t value = 0;
    // The lowest byte comes first: 2C 01 00 00 gives 0x2C + (1 << 8) = 300.
    for (std::size_t i = 0; i < N; ++i) value |= std::uint64_t{in_[pos_ - N + i]} << (8 * i);
    return value;
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::optional<std::string> failure_;
};

// Smallest encodings of sequence elements, for the count check.
constexpr std::size_t kMinText = 8;
// An empty text is just its 8-byte length, followed by two 4-byte floats: 16 bytes. A minimum set
// above the real one would make count() refuse valid messages.
constexpr std::size_t kMinWord = 8 + 4 + 4;
constexpr std::size_t kMinOptional = 1;

std::string get_text(PayloadReader& in) { return in.text(); }

WordWire get_word(PayloadReader& in) {
  WordWire word;
  word.text = in.text();
  word.start = in.f32();
  word.end = in.f32();
  return word;
}

Confidence get_confidence(PayloadReader& in) {
  Confidence confidence;
  confidence.log_sum = in.f64();
  confidence.words = in.u32();
  return confidence;
}

ChunkWire get_chunk(PayloadReader& in) {
  ChunkWire chunk;
  chunk.text = in.text();
  chunk.language = in.optional<std::string>(get_text);
  chunk.words = in.sequence<WordWire>(kMinWord, get_word);
  chunk.confidence = in.optional<Confidence>(get_confidence);
  chunk.probabilities = in.sequence<std::optional<float>>(kMinOptional, [](PayloadReader& r) {
    return r.optional<float>([](PayloadReader& r2) { return r2.f32(); });
  });
  // Word i owns the i-th probability: entries past the last word are dropped,
  // words past the end of the list have none.
  chunk.probabilities.resize(chunk.words.size());
  return chunk;
}

Request get_request(PayloadReader& in) {
  switch (in.variant_index("Request", std::variant_size_v<Request>)) {
    case 0: {
      Transcribe m;
      m.id = in.u64();
      m.pcm = in.f32_array();
      m.language = in.optional<std::string>(get_text);
      m.keywords = in.sequence<std::string>(kMinText, get_text);
      m.session = in.u64();
      return m;
    }
    case 1:
      return Shutdown{};
    case 2: {
      Cancel m;
      m.session = in.u64();
      return m;
    }
    default:
      return Shutdown{};  // only reached with a failure recorded
  }
}

Reply get_reply(PayloadReader& in) {
  switch (in.variant_index("Reply", std::variant_size_v<Reply>)) {
    case 0: {
      Done m;
      m.id = in.u64();
      m.text = get_chunk(in);
      return m;
    }
    case 1: {
      Failed m;
      m.id = in.u64();
      m.reason = in.text();
      return m;
    }
    case 2:
      return Ready{};
    case 3:
      return Unavailable{in.text()};
    default:
      return Ready{};  // only reached with a failure recorded
  }
}

template <class Message>
std::expected<Message, std::string> decode_with(std::span<const std::uint8_t> payload,
                                                Message (*get)(PayloadReader&)) {
  PayloadReader in(payload);
  Message message = get(in);
  if (in.failed()) return std::unexpected(*in.failure());
  return message;
}

}  // namespace

std::expected<Request, std::string> decode_request(std::span<const std::uint8_t> payload) {
  return decode_with(payload, get_request);
}

std::expected<Reply, std::string> decode_reply(std::span<const std::uint8_t> payload) {
  return decode_with(payload, get_reply);
}

}  // namespace orrin::ipc
