/*
 * Serialises a Request or a Reply into one payload: a 4-byte variant index, then the fields, with
 * numbers in little-endian order and texts and sequences led by an 8-byte count. encode_variant
 * walks the message twice through the same put functions, first to measure it and then to write
 * into a vector of that size. Both output classes must therefore offer the same calls and advance
 * by the same number of bytes. Field order here must match the getters in codec_decode.cpp.
 */
#include <bit>
#include <cstring>

#include "app/ipc/codec.hpp"

namespace orrin::ipc {
namespace {

// The message layout is written once, as a template over its output: the
// SizeCounter pass gives the exact payload size, the ByteWriter pass fills a
// buffer of exactly that size.
class SizeCounter {
 public:
  void u8(std::uint8_t) { size_ += 1; }
  void u32(std::uint32_t) { size_ += 4; }
  void u64(std::uint64_t) { size_ += 8; }
  void f32(float) { size_ += 4; }
  void f64(double) { size_ += 8; }
  void bytes(std::string_view text) { size_ += text.size(); }
  void f32_array(const std::vector<float>& values) { size_ += 4 * values.size(); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

// Writes through a raw pointer without a bounds check; it relies on the earlier SizeCounter pass
// for a buffer that is large enough.
class ByteWriter {
 public:
  explicit ByteWriter(std::uint8_t* out) : out_(out) {}
  void u8(std::uint8_t value) { *out_++ = value; }
  void u32(std::uint32_t value) { little_endian(value); }
  void u64(std::uint64_t value) { little_endian(value); }
  void f32(float value) { little_endian(std::bit_cast<std::uint32_t>(value)); }
  void f64(double value) { little_endian(std::bit_cast<std::uint64_t>(value)); }
  void bytes(std::string_view text) {
    // An empty view may hold a null pointer, which is kept away from memcpy.
    if (!text.empty()) std::memcpy(out_, text.data(), text.size());
    out_ += text.size();
  }
  void f32_array(const std::vector<float>& values) {
    if constexpr (std::endian::native == std::endian::little) {
      // On a little-endian host the floats already lie in memory as the wire wants them, so the
      // samples go out in one copy.
      if (!values.empty()) std::memcpy(out_, values.data(), 4 * values.size());
      out_ += 4 * values.size();
    } else {
      for (float value : values) f32(value);
    }
  }
  const std::uint8_t* position() const { return out_; }

 private:
  template <class T>
  void little_endian(T value) {
    // Shifting instead of copying memory makes the result independent of the host's byte order: a
    // 32-bit 300 becomes 2C 01 00 00.
    for (std::size_t i = 0; i < sizeof(T); ++i) *out_++ = static_cast<std::uint8_t>(value >> (8 * i));
  }
  std::uint8_t* out_;
};

template <class Out>
void put_text(Out& out, const std::string& text) {
  // The length counts bytes, not characters, and no terminator follows.
  out.u64(text.size());
  out.bytes(text);
}

template <class Out, class T, class Put>
void put_optional(Out& out, const std::optional<T>& value, Put put) {
  // An absent value is the single byte 0. A present float 0.5 is 01 00 00 00 3F, the tag and then
  // its four bytes.
  out.u8(value ? 1 : 0);
  if (value) put(out, *value);
}

template <class Out, class T, class Put>
void put_sequence(Out& out, const std::vector<T>& values, Put put) {
  out.u64(values.size());
  for (const T& value : values) put(out, value);
}

template <class Out>
void put(Out& out, const Transcribe& m) {
  out.u64(m.id);
  out.u64(m.pcm.size());
  out.f32_array(m.pcm);
  put_optional(out, m.language, put_text<Out>);
  put_sequence(out, m.keywords, put_text<Out>);
  out.u64(m.session);
}
template <class Out>
void put(Out&, const Shutdown&) {}
template <class Out>
void put(Out& out, const Cancel& m) {
  out.u64(m.session);
}

template <class Out>
void put_word(Out& out, const WordWire& w) {
  put_text(out, w.text);
  out.f32(w.start);
  out.f32(w.end);
}
template <class Out>
void put_confidence(Out& out, const Confidence& c) {
  out.f64(c.log_sum);
  out.u32(c.words);
}
template <class Out>
void put_chunk(Out& out, const ChunkWire& c) {
  put_text(out, c.text);
  put_optional(out, c.language, put_text<Out>);
  put_sequence(out, c.words, put_word<Out>);
  put_optional(out, c.confidence, put_confidence<Out>);
  put_sequence(out, c.probabilities, [](Out& o, const std::optional<float>& p) {
    put_optional(o, p, [](Out& o2, float v) { o2.f32(v); });
  });
}

template <class Out>
void put(Out& out, const Done& m) {
  out.u64(m.id);
  put_chunk(out, m.text);
}
template <class Out>
void put(Out& out, const Failed& m) {
  out.u64(m.id);
  put_text(out, m.reason);
}
template <class Out>
void put(Out&, const Ready&) {}
template <class Out>
void put(Out& out, const Unavailable& m) {
  put_text(out, m.reason);
}

template <class Out, class Variant>
void put_variant(Out& out, const Variant& message) {
  // The position in the variant is the wire tag, so Cancel goes out as 2. Reordering the
  // alternatives of Request or Reply changes the protocol, and the decoder's switch has to follow.
  out.u32(static_cast<std::uint32_t>(message.index()));
  std::visit([&out](const auto& m) { put(out, m); }, message);
}

template <class Variant>
std::vector<std::uint8_t> encode_variant(const Variant& message) {
  SizeCounter counter;
  put_variant(counter, message);
  // A Failed with the reason "cancelled" needs 4 bytes for the index, 8 for the id, 8 for the
  // length and 9 for the text: 29 in all.
  std::vector<std::uint8_t> payload(counter.size());
  ByteWriter writer(payload.data());
  put_variant(writer, message);
  return payload;
}

}  // namespace

std::vector<std::uint8_t> encode(const Request& request) { return encode_variant(request); }
std::vector<std::uint8_t> encode(const Reply& reply) { return encode_variant(reply); }

}  // namespace orrin::ipc
