#include <fcntl.h>
#include <unistd.h>

#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fd_stream.hpp"
#include "platform/unique_fd.hpp"

namespace orrin::platform {
namespace {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
  }
};

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

// Reads of every size, small ones served from the buffer and large ones
// directly, give back exactly what was written, then the end of the stream.
TEST(FdSource, ReadsEverythingThenReportsTheEnd) {
  Pipe pipe;
  const auto sent = counting_bytes(3 * FdSource::kBufferSize + 123);
  std::thread writer([&] {
    FdSink sink(std::move(pipe.write_end));
    for (std::size_t at = 0; at < sent.size(); at += 1000) {
      ASSERT_TRUE(sink.write_all(std::span(sent).subspan(at, std::min<std::size_t>(1000, sent.size() - at))));
    }
  });
  FdSource source(std::move(pipe.read_end));
  std::vector<std::uint8_t> received;
  const std::size_t sizes[] = {1, 3, 4, 8192, 100, 20000, 7};
  for (std::size_t turn = 0;; ++turn) {
    std::vector<std::uint8_t> chunk(sizes[turn % std::size(sizes)]);
    auto got = source.read(chunk);
    ASSERT_TRUE(got);
    if (*got == 0) break;
    received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<long>(*got));
  }
  writer.join();
  EXPECT_EQ(received, sent);
  std::uint8_t byte;
  EXPECT_EQ(source.read(std::span(&byte, 1)), 0u);
}

TEST(FdSource, ReadErrorIsAValue) {
  FdSource source(-1);
  std::uint8_t byte;
  auto got = source.read(std::span(&byte, 1));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("Bad file descriptor"), std::string::npos);
}

// A pipe whose reader has gone is a write error, not the end of the process.
TEST(FdSink, ClosedPipeIsAWriteError) {
  Pipe pipe;
  pipe.read_end.reset();
  FdSink sink(std::move(pipe.write_end));
  const std::vector<std::uint8_t> bytes(100, 7);
  auto wrote = sink.write_all(bytes);
  ASSERT_FALSE(wrote);
  EXPECT_NE(wrote.error().message.find("Broken pipe"), std::string::npos);
}

// Larger than the pipe's capacity: write_all keeps going until all is taken.
TEST(FdSink, WritesEverythingThroughPartialWrites) {
  Pipe pipe;
  const auto sent = counting_bytes(1 << 20);
  std::vector<std::uint8_t> received;
  std::thread reader([&] {
    FdSource source(std::move(pipe.read_end));
    std::vector<std::uint8_t> chunk(65536);
    while (auto got = source.read(chunk)) {
      if (*got == 0) break;
      received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<long>(*got));
    }
  });
  {
    FdSink sink(std::move(pipe.write_end));
    EXPECT_TRUE(sink.write_all(sent));
  }
  reader.join();
  EXPECT_EQ(received, sent);
}

}  // namespace
}  // namespace orrin::platform
