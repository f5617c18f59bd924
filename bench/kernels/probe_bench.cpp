// This machine's limits, single core: peak int8 dot-product throughput from
// independent chains of each dot path the processor has (vpdpbusd with
// AVX-512 VNNI, vpmaddubsw + vpmaddwd with AVX2), and streaming read
// bandwidth over 256 MiB of ordinary memory (pages:0) and of the large-page
// memory that holds the engine's weights (pages:1). A path the processor
// lacks is skipped; this file itself is built for the x86-64 baseline.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bench/kernels/machine_peaks.hpp"
#include "platform/pages/page_block.hpp"

namespace {

using orrin::bench::Int8Path;

void BM_peak_int8(benchmark::State& state) {
  const auto path = static_cast<Int8Path>(state.range(0));
  if (!orrin::bench::has_path(path)) {
    state.SkipWithError("the processor lacks this dot-product path");
    return;
  }
  state.SetLabel(orrin::bench::name(path));
  std::int64_t macs = 0;
  for (auto _ : state) macs += orrin::bench::int8_dot_chains(path, 1);
  state.counters["GMAC/s"] = benchmark::Counter(static_cast<double>(macs) * 1e-9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_peak_int8)
    ->Arg(static_cast<int>(Int8Path::vnni))
    ->Arg(static_cast<int>(Int8Path::avx2))
    ->ArgName("path");

void BM_stream_read(benchmark::State& state) {
  const std::size_t bytes = std::size_t{256} << 20;
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<void, Free> ordinary;
  orrin::platform::PageBlock large;
  void* buffer = nullptr;
  if (state.range(0) == 0) {
    ordinary.reset(std::aligned_alloc(64, bytes));
    buffer = ordinary.get();
  } else {
    large = orrin::platform::PageBlock::allocate_streamed(bytes).value();
    buffer = large.data();
  }
  std::memset(buffer, 1, bytes);
  for (auto _ : state) benchmark::DoNotOptimize(orrin::bench::stream_sum(buffer, bytes));
  state.counters["read_GiB/s"] =
      benchmark::Counter(static_cast<double>(bytes) / (1 << 30), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_stream_read)->Arg(0)->Arg(1)->ArgName("pages")->Iterations(10);

}  // namespace
