// One position through the feed-forward block and through the stream read
// and write (d = 512, S = 1024 = 32 x 32, m = 4 streams).
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/compute/blocks/feed_forward.hpp"
#include "engine/compute/blocks/streams.hpp"
#include "tests/blocks/feed_forward_fixture.hpp"
#include "tests/kernels/fixtures.hpp"

namespace {

void BM_FeedForwardPosition(benchmark::State& state) {
  // The block and its input are built before the loop from fixed seeds, so the timing covers
  // feed_forward alone and repeated runs work on the same numbers.
  quenta::testing::OwnedFeedForward f(512, 32, 32, 1);
  const std::vector<float> x = quenta::test::random_floats(512, 2);
  std::vector<float> out(512);
  for (auto _ : state) {
    quenta::feed_forward(f.record, x.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FeedForwardPosition);

void BM_FeedForwardPositionPortable(benchmark::State& state) {
  quenta::testing::OwnedFeedForward f(512, 32, 32, 1);
  const std::vector<float> x = quenta::test::random_floats(512, 2);
  std::vector<float> out(512);
  for (auto _ : state) {
    // The value-initialised CpuFeatures is the one difference from BM_FeedForwardPosition, so the
    // gap between the two figures comes from the feature set.
    quenta::feed_forward(f.record, x.data(), out.data(), quenta::CpuFeatures{});
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FeedForwardPositionPortable);

void BM_StreamsReadWritePosition(benchmark::State& state) {
  // n = 4 * 512 = 2048 floats cover all streams of one position. That gives pre and post 4 * 2048
  // = 8192 entries each and res 4 * 4 * 2048 = 32768.
  const std::int32_t m = 4, d = 512, n = m * d;
  std::vector<std::int8_t> pre(static_cast<std::size_t>(m * n), 3), post(pre), res(static_cast<std::size_t>(m * m * n), -2);
  std::vector<float> scales(16, 0.001f);
  std::vector<std::uint16_t> halves(16, 0);
  const std::uint16_t one = 0x3C00;
  // The record holds pointers into the locals above, so they must stay alive and must not be
  // resized while the loop runs.
  const quenta::StreamMixRecord record{m, d, &one, &one, &one, halves.data(), halves.data(), halves.data(),
                                      pre.data(), post.data(), res.data(), scales.data(), scales.data(),
                                      scales.data()};
  std::vector<float> streams = quenta::test::random_floats(static_cast<std::size_t>(n), 3);
  const std::vector<float> before = quenta::test::random_floats(static_cast<std::size_t>(d), 4);
  std::vector<float> h(static_cast<std::size_t>(d));
  std::vector<std::int8_t> z(static_cast<std::size_t>(n));
  quenta::StreamCode code{z.data()};
  for (auto _ : state) {
    // The read and the write share code and h, so their order matters. The write gets streams back
    // as its destination, so an iteration starts from what the previous one left there.
    quenta::streams_read(record, streams.data(), 1, h.data(), code);
    quenta::streams_write(record, code, 1, before.data(), h.data(), streams.data());
    benchmark::DoNotOptimize(streams.data());
  }
}
BENCHMARK(BM_StreamsReadWritePosition);

}  // namespace
