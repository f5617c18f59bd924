#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/ipc/codec.hpp"
#include "app/ipc/frame.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/memory_stream.hpp"

namespace orrin::ipc {
namespace {

using test::bytes_of;
using test::concat;
using test::hex;

// Returns the bytes that reach the stream: the length header together with the payload, whereas
// encode gives the payload alone.
template <class Message>
std::vector<std::uint8_t> framed(const Message& message) {
  test::MemorySink sink;
  EXPECT_TRUE(write_frame(sink, message).has_value());
  return sink.bytes();
}

// A frame is a 32-bit little-endian payload length, then the payload, which opens with a 32-bit
// variant index. For the Failed reply the length is 4 for the index, 8 for the id, 8 for the text
// length and 9 for the text: 29, or 1D in hex.
TEST(Codec, WorkedExamplesByteForByte) {
  EXPECT_EQ(framed(Reply{Ready{}}), hex("04 00 00 00 02 00 00 00"));
  EXPECT_EQ(framed(Request{Shutdown{}}), hex("04 00 00 00 01 00 00 00"));
  EXPECT_EQ(framed(Request{Cancel{7}}), hex("0C 00 00 00 02 00 00 00 07 00 00 00 00 00 00 00"));
  EXPECT_EQ(framed(Reply{Failed{5, "cancelled"}}),
            concat(hex("1D 00 00 00  01 00 00 00  05 00 00 00 00 00 00 00  09 00 00 00 00 00 00 00"),
                   bytes_of("cancelled")));
}

// The sum is 4 for the variant, 8 for the id, 8 for the sample count, 1 for the absent language, 8
// for the keyword count and 8 for the session.
TEST(Codec, EmptyTranscribeIs37Bytes) {
  const auto payload = encode(Request{Transcribe{.id = 1, .pcm = {}, .language = {}, .keywords = {}, .session = 2}});
  EXPECT_EQ(payload, hex("00 00 00 00  01 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00"
                         "  00 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00"));
  EXPECT_EQ(payload.size(), 37u);
}

// Floats are stored as their little-endian bits: 1.0 is 3F800000 and appears as 00 00 80 3F. A
// present optional is the byte 01 followed by its value, and the empty keyword still takes its
// 8-byte length.
TEST(Codec, TranscribeFieldLayout) {
  const auto payload = encode(Request{Transcribe{3, {1.0f, -0.5f}, "en", {"Orrin", ""}, 9}});
  EXPECT_EQ(payload, concat(hex("00 00 00 00  03 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00"
                                "  00 00 80 3F  00 00 00 BF  01  02 00 00 00 00 00 00 00"),
                            bytes_of("en"),
                            hex("02 00 00 00 00 00 00 00  05 00 00 00 00 00 00 00"), bytes_of("Orrin"),
                            hex("00 00 00 00 00 00 00 00  09 00 00 00 00 00 00 00")));
}

// The chunk is written inline after the id with no length of its own. The log sum is a 64-bit
// double, but the word count beside it takes 32 bits, unlike the 64-bit counts in front of
// sequences.
TEST(Codec, DoneFieldLayout) {
  ChunkWire chunk{"hi", std::nullopt, {{"hi", 0.5f, 1.0f}}, Confidence{-1.0, 1}, {0.25f}};
  const auto payload = encode(Reply{Done{4, chunk}});
  EXPECT_EQ(payload, concat(hex("00 00 00 00  04 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00"), bytes_of("hi"),
                            hex("00  01 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00"), bytes_of("hi"),
                            hex("00 00 00 3F  00 00 80 3F  01  00 00 00 00 00 00 F0 BF  01 00 00 00"
                                "  01 00 00 00 00 00 00 00  01  00 00 80 3E")));
}

// Covers the limits of the fields: the largest id, negative zero, infinity, a denormal, multi-byte
// text and a long sample buffer. NaN is left out because it compares unequal to itself and would
// fail the equality check; it has its own test.
std::vector<Request> every_request() {
  return {
      Transcribe{},
      Transcribe{std::numeric_limits<std::uint64_t>::max(),
                 {0.0f, -0.0f, 1.0f, -1.0f, std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::denorm_min(), 3.0e38f},
                 "de",
                 {"Velmont", "Orrin", "naïve café", "日本語", ""},
                 77},
      Transcribe{1, std::vector<float>(480000, 0.25f), "", {}, 0},
      Shutdown{},
      Cancel{0},
      Cancel{0x0123456789ABCDEF},
  };
}

// Includes absent values at several levels: no language, no confidence, and a missing probability
// between two present ones, which must keep its place in the sequence.
std::vector<Reply> every_reply() {
  return {
      Done{},
      Done{10,
           {"the quick fox",
            "en",
            {{"the", 0.0f, 0.2f}, {"quick", 0.2f, 0.5f}, {"fox", 0.5f, 0.9f}},
            Confidence{std::log(0.5) + std::log(0.000001) + std::log(0.25), 3},
            {0.5f, std::nullopt, 0.25f}}},
      Done{11, {"", std::nullopt, {}, std::nullopt, {}}},
      Failed{99, "cancelled"},
      Failed{0, "line one\nHelp: \"quoted\" — ok"},
      Ready{},
      Unavailable{"Restart Orrin to finish updating"},
      Unavailable{""},
  };
}

// Taking the decoder as a function pointer lets one helper serve requests and replies. A failed
// decode ends the helper at that message, so later messages in the list are not tried.
template <class Message>
void expect_round_trips(const std::vector<Message>& messages,
                        std::expected<Message, std::string> (*decode)(std::span<const std::uint8_t>)) {
  for (const Message& message : messages) {
    const auto payload = encode(message);
    auto decoded = decode(payload);
    ASSERT_TRUE(decoded.has_value()) << debug_form(message) << ": " << decoded.error();
    EXPECT_EQ(*decoded, message);
    // Comparing bytes as well catches what equality can't see: -0.0 equals 0.0, but their
    // encodings differ in the sign bit.
    EXPECT_EQ(encode(*decoded), payload);
  }
}

TEST(Codec, EveryRequestRoundTrips) { expect_round_trips(every_request(), decode_request); }
TEST(Codec, EveryReplyRoundTrips) { expect_round_trips(every_reply(), decode_reply); }

TEST(Codec, NanSamplesKeepTheirBits) {
  // A quiet NaN with extra bits set in its mantissa. The check compares bit patterns, since
  // comparing NaN values is false even when the bits match.
  const float nan = std::bit_cast<float>(0x7FC01234u);
  auto decoded = decode_request(encode(Request{Transcribe{1, {nan}, {}, {}, 1}}));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::bit_cast<std::uint32_t>(std::get<Transcribe>(*decoded).pcm[0]), 0x7FC01234u);
}

// A Cancel payload is 12 bytes long; decoding stops there, and the three FF bytes after it neither
// fail the decode nor change the result.
TEST(Codec, TrailingBytesAfterAMessageAreIgnored) {
  auto payload = concat(hex("02 00 00 00  07 00 00 00 00 00 00 00"), hex("FF FF FF"));
  auto decoded = decode_request(payload);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, Request{Cancel{7}});
}

// One damaged payload. is_request selects the decoder, and message_part needs to be only a piece
// of the error text.
struct Refusal {
  const char* name;
  std::vector<std::uint8_t> payload;
  bool is_request;
  const char* message_part;
};

TEST(Codec, DecoderRefusals) {
  // Writes the low byte first, matching the 64-bit fields of the format.
  const auto u64 = [](std::uint64_t v) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
  };
  // Offsets count from the start of the payload. The bad language tag sits at 4 + 8 + 8 = 20. The
  // count cases fall just short of the smallest possible elements: three samples need 12 bytes and
  // have 11, two words need 2 × 16 = 32 and have 31, two probabilities need a tag byte each and
  // have one. A text error names the offset of the length field, but a cut text names the first
  // byte after it.
  const std::vector<Refusal> cases = {
      {"empty payload", {}, true, "payload cut short"},
      {"request variant 3", hex("03 00 00 00"), true, "unknown Request variant index 3"},
      {"reply variant 4", hex("04 00 00 00"), false, "unknown Reply variant index 4"},
      {"huge variant", hex("FF FF FF FF"), true, "unknown Request variant index 4294967295"},
      {"optional tag 2",
       concat(hex("00 00 00 00"), u64(1), u64(0), hex("02"), u64(0), u64(0)), true,
       "optional tag 2 at payload offset 20 is not 0 or 1"},
      {"confidence tag 2",
       concat(hex("00 00 00 00"), u64(1), u64(0), hex("00"), u64(0), hex("02")), false, "optional tag 2"},
      {"probability tag 2",
       concat(hex("00 00 00 00"), u64(1), u64(0), hex("00"), u64(0), hex("00"), u64(1), hex("02")), false,
       "optional tag 2"},
      {"overlong UTF-8", concat(hex("03 00 00 00"), u64(2), hex("C0 AF")), false, "not valid UTF-8"},
      {"surrogate in keyword",
       concat(hex("00 00 00 00"), u64(1), u64(0), hex("00"), u64(1), u64(3), hex("ED A0 80"), u64(0)), true,
       "text at payload offset 29 is not valid UTF-8"},
      {"cut inside id", hex("02 00 00 00 07 00 00"), true, "payload cut short: 8 bytes needed at offset 4, 3 left"},
      {"text longer than payload", concat(hex("03 00 00 00"), u64(10), bytes_of("short")), false,
       "payload cut short: 10 bytes needed at offset 12, 5 left"},
      {"text length 2^64-1", concat(hex("01 00 00 00"), u64(5), u64(~0ull)), false, "payload cut short"},
      {"transcribe without session",
       concat(hex("00 00 00 00"), u64(1), u64(0), hex("00"), u64(0)), true, "payload cut short"},
      {"pcm count 2^60 in 40 bytes",
       concat(hex("00 00 00 00"), u64(1), u64(std::uint64_t{1} << 60), std::vector<std::uint8_t>(20, 0)), true,
       "sequence of 1152921504606846976 elements at payload offset 12 cannot fit in the 20 bytes left"},
      {"pcm count one past the payload",
       concat(hex("00 00 00 00"), u64(1), u64(3), std::vector<std::uint8_t>(11, 0)), true, "cannot fit"},
      {"keyword count 2^64-1",
       concat(hex("00 00 00 00"), u64(1), u64(0), hex("00"), u64(~0ull), u64(0)), true, "cannot fit"},
      {"word count too large",
       concat(hex("00 00 00 00"), u64(1), u64(0), hex("00"), u64(2), std::vector<std::uint8_t>(31, 0)), false,
       "cannot fit"},
      {"probability count too large",
       concat(hex("00 00 00 00"), u64(1), u64(0), hex("00"), u64(0), hex("00"), u64(2), hex("00")), false,
       "cannot fit"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = c.is_request ? decode_request(c.payload).error() : decode_reply(c.payload).error();
    EXPECT_NE(error.find(c.message_part), std::string::npos) << error;
  }
  // The index 13 must keep pointing at the 2^60 case, so a case inserted before it means changing
  // this number. The size is 4 + 8 + 8 + 20 = 40, as the case name says.
  const auto payload_2_60 = cases[13].payload;
  EXPECT_EQ(payload_2_60.size(), 40u);
}

// Another encoder may send more or fewer probabilities than words: word i
// takes the i-th, extra entries are dropped, missing ones are absent.
TEST(Codec, DoneGivesEachWordItsOwnProbability) {
  const std::vector<WordWire> two_words = {{"a", 0.0f, 1.0f}, {"b", 1.0f, 2.0f}};
  const std::vector<std::pair<std::vector<std::optional<float>>, std::vector<std::optional<float>>>> cases = {
      {{0.5f, 0.25f, 0.125f}, {0.5f, 0.25f}},
      {{0.5f}, {0.5f, std::nullopt}},
      {{}, {std::nullopt, std::nullopt}},
      {{std::nullopt, 0.75f}, {std::nullopt, 0.75f}},
  };
  for (const auto& [sent, received] : cases) {
    const auto decoded = decode_reply(encode(Reply{Done{1, {"a b", "en", two_words, Confidence{-1.0, 2}, sent}}}));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    const ChunkWire& chunk = std::get<Done>(*decoded).text;
    EXPECT_EQ(chunk.words, two_words);
    EXPECT_EQ(chunk.probabilities, received);
  }
}

TEST(Codec, SequenceCountThatExactlyFitsIsRead) {
  // Unlike the helper in the test above, this one writes only the low byte, so it works for values
  // below 256.
  const auto u64 = [](std::uint64_t v) { return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v), 0, 0, 0, 0, 0, 0, 0}; };
  // Two samples, then the optional, the keyword count and the session.
  auto payload = concat(hex("00 00 00 00"), u64(1), u64(2), std::vector<std::uint8_t>(8, 0), hex("00"), u64(0), u64(4));
  auto decoded = decode_request(payload);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(std::get<Transcribe>(*decoded).pcm.size(), 2u);
}

}  // namespace
}  // namespace orrin::ipc
