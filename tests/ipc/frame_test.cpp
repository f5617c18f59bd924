/*
 * Checks how frames are read from and written to a byte stream: the end of the stream, the length
 * cap, cut payloads and errors from the stream itself. A read has three outcomes: an error, an
 * empty optional for a stream that ended, or a message. Most tests use in-memory streams, while
 * the cap tests generate their bytes during the read, so no test has to build a 256 MiB input. The
 * final test covers the writing side with a payload too long for the length field.
 */
#include <sys/mman.h>

#include <cstring>

#include <gtest/gtest.h>

#include "app/ipc/codec.hpp"
#include "app/ipc/frame.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/memory_stream.hpp"

namespace orrin::ipc {
namespace {

using test::hex;
using test::MemorySink;
using test::MemorySource;

// A frame header followed by `available` payload bytes that are made up on
// the fly: a Shutdown request, then zeros (trailing bytes the decoder ignores).
class LargeFrameSource : public ByteSource {
 public:
  // total_ counts the four header bytes too. The announced length and the bytes really available
  // are separate, so a test can promise more than it delivers.
  LargeFrameSource(std::uint32_t length, std::uint64_t available) : length_(length), total_(4 + available) {}

  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> into) override {
    const std::uint8_t prefix[8] = {static_cast<std::uint8_t>(length_), static_cast<std::uint8_t>(length_ >> 8),
                                    static_cast<std::uint8_t>(length_ >> 16), static_cast<std::uint8_t>(length_ >> 24),
                                    1, 0, 0, 0};
    // At the end of the data this is 0, and a read of 0 bytes means end of stream to the caller.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), total_ - pos_));
    std::memset(into.data(), 0, n);
    // Copies the part of the eight prefix bytes that falls inside this read, wherever the read
    // starts. With pos_ at 4 and a large buffer, i runs from 4 to 7 and fills into[0] to into[3]
    // with the variant index; later reads skip the loop and stay zero.
    for (std::uint64_t i = pos_; i < std::min<std::uint64_t>(pos_ + n, sizeof prefix); ++i) into[i - pos_] = prefix[i];
    pos_ += n;
    // Records the size asked for, not the bytes delivered, because the buffer offered shows how
    // much memory the reader set aside.
    largest_read_ = std::max(largest_read_, into.size());
    return n;
  }
  std::size_t largest_read() const { return largest_read_; }

 private:
  std::uint32_t length_;
  std::uint64_t total_;
  std::uint64_t pos_ = 0;
  std::size_t largest_read_ = 0;
};

class FailingSource : public ByteSource {
 public:
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t>) override {
    return std::unexpected(IoError{IoError::Kind::Other, "device gone"});
  }
};

// A stream that stops before the header is complete counts as ended, even after one to three
// header bytes: the result is a success holding an empty optional, not an error.
TEST(Frame, HeaderCutAfterZeroToThreeBytesIsEndOfStream) {
  const auto full = hex("04 00 00 00 01 00 00 00");
  for (std::size_t cut = 0; cut < 4; ++cut) {
    MemorySource source({full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut)});
    auto read = read_request(source);
    ASSERT_TRUE(read.has_value()) << cut;
    EXPECT_FALSE(read->has_value()) << cut;
  }
}

// The header bytes spell 0x10000001, one more than the cap of 2^28. Only four bytes are consumed,
// so the length is refused before any payload is read.
TEST(Frame, LengthAboveTheCapIsRefused) {
  MemorySource source(hex("01 00 00 10  01 00 00 00"));
  auto read = read_request(source);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, IoError::Kind::InvalidData);
  EXPECT_EQ(read.error().message, "ipc frame length 268435457 exceeds 268435456 cap (stream desync?)");
  EXPECT_EQ(source.consumed(), 4u);

  MemorySource all_ones(hex("FF FF FF FF"));
  EXPECT_EQ(read_reply(all_ones).error().message, "ipc frame length 4294967295 exceeds 268435456 cap (stream desync?)");
}

// The cap itself is allowed. The payload is a Shutdown request followed by zeros, which decoding
// ignores.
TEST(Frame, LengthAtTheCapIsReadInFull) {
  LargeFrameSource source(kFrameCap, kFrameCap);
  auto read = read_request(source);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, Request{Shutdown{}});
}

// One byte short of the promised length is an error, although the request sits complete in the
// first four payload bytes.
TEST(Frame, LengthAtTheCapNeedsEveryByte) {
  LargeFrameSource source(kFrameCap, kFrameCap - 1);
  auto read = read_request(source);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, IoError::Kind::UnexpectedEof);
  EXPECT_EQ(read.error().message, "ipc frame cut short: the stream ended after 268435455 of 268435456 payload bytes");
}

// The header promises 256 MiB and ten bytes follow. No single read may offer more than 65536
// bytes, so the buffer has to grow with the data that arrives rather than with the announced
// length.
TEST(Frame, BogusLengthDoesNotReserveTheWholeFrame) {
  LargeFrameSource source(kFrameCap, 10);
  auto read = read_request(source);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, IoError::Kind::UnexpectedEof);
  EXPECT_LE(source.largest_read(), std::size_t{1} << 16);
}

// Once the header is complete, a missing payload is an error, even when none of it arrived. A
// length of 0 passes the framing and fails in the decoder, which needs four bytes for the variant
// index.
TEST(Frame, CutAndUndecodablePayloadsAreErrors) {
  const struct {
    const char* frame;
    IoError::Kind kind;
    const char* message;
  } cases[] = {
      {"0C 00 00 00  02 00 00 00 07 00", IoError::Kind::UnexpectedEof,
       "ipc frame cut short: the stream ended after 6 of 12 payload bytes"},
      {"04 00 00 00", IoError::Kind::UnexpectedEof, "ipc frame cut short: the stream ended after 0 of 4 payload bytes"},
      {"04 00 00 00  03 00 00 00", IoError::Kind::InvalidData, "unknown Request variant index 3 (there are 3)"},
      {"00 00 00 00", IoError::Kind::InvalidData, "payload cut short: 4 bytes needed at offset 0, 0 left"},
  };
  for (const auto& c : cases) {
    MemorySource source(hex(c.frame));
    auto read = read_request(source);
    ASSERT_FALSE(read.has_value()) << c.frame;
    EXPECT_EQ(read.error().kind, c.kind) << c.frame;
    EXPECT_EQ(read.error().message, c.message);
  }
}

TEST(Frame, FramesFollowEachOtherAndSurviveOneByteReads) {
  MemorySink sink;
  const std::vector<Request> sent = {Transcribe{1, {0.5f}, "en", {"k"}, 2}, Cancel{2}, Shutdown{}};
  for (const Request& request : sent) ASSERT_TRUE(write_frame(sink, request).has_value());
  // Delivers one byte per read, so header and payload both have to be collected over many reads.
  // Reading one byte too many would spoil the frame that follows.
  MemorySource source(sink.bytes(), 1);
  for (const Request& request : sent) {
    auto read = read_request(source);
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(**read, request);
  }
  auto end = read_request(source);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

// The message of the underlying stream must arrive unchanged in both directions, not wrapped or
// replaced by a framing error.
TEST(Frame, StreamErrorsPassThrough) {
  FailingSource source;
  auto read = read_reply(source);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "device gone");

  MemorySink sink;
  sink.fail_writes();
  auto written = write_frame(sink, Reply{Ready{}});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "broken pipe");
}

TEST(Frame, PayloadBeyondTheLengthFieldIsRefusedBeforeWriting) {
  // Address space only: the refused payload is never touched.
  const std::size_t size = (std::size_t{1} << 32);
  void* region = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  MemorySink sink;
  auto written = write_payload(sink, std::span(static_cast<const std::uint8_t*>(region), size));
  // The region is released before the assertions, since a failed ASSERT returns from the test at
  // once.
  munmap(region, size);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, IoError::Kind::InvalidData);
  EXPECT_EQ(written.error().message, "ipc frame too large");
  // An empty sink shows that not even the header went out; a header without its payload would
  // leave the reader out of step.
  EXPECT_TRUE(sink.bytes().empty());
}

}  // namespace
}  // namespace orrin::ipc
