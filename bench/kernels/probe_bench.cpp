// This machine's limits, single core: peak int8 dot-product throughput from
// independent vpdpbusd chains, and streaming read bandwidth over 256 MiB of
// ordinary memory (pages:0) and of the large-page memory that holds the
// engine's weights (pages:1).
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/compute/kernels/features.hpp"
#include "platform/pages/page_block.hpp"

namespace {

void BM_peak_vpdpbusd(benchmark::State& state) {
  // Without VNNI the instruction below would raise an illegal-instruction fault. SkipWithError
  // does not leave the function, so the return is needed.
  if (!quenta::cpu_features().has_vnni) {
    state.SkipWithError("no AVX-512 VNNI at this feature level");
    return;
  }
  // Each dot product waits for the previous result of its own chain. Independent chains let
  // several be in flight at once, and 12 accumulators plus two operands fit in the 32 vector
  // registers.
  constexpr int kChains = 12;
  constexpr int kSteps = 1024;
  __m512i acc[kChains];
  // Different start values keep the chains distinct, so the compiler cannot merge them into one.
  for (int i = 0; i < kChains; ++i) acc[i] = _mm512_set1_epi32(i);
  __m512i a = _mm512_set1_epi8(3), b = _mm512_set1_epi8(-5);
  // Hides the constant operands from the optimiser, which could otherwise compute the products in
  // advance.
  benchmark::DoNotOptimize(a);
  benchmark::DoNotOptimize(b);
  for (auto _ : state) {
    for (int s = 0; s < kSteps; ++s) {
      // Every 32-bit lane gains 4 * 3 * -5 = -60 per step. This form of the instruction wraps on
      // overflow, so long runs do no harm to the measurement.
      for (int i = 0; i < kChains; ++i) acc[i] = _mm512_dpbusd_epi32(acc[i], a, b);
    }
    for (int i = 0; i < kChains; ++i) benchmark::DoNotOptimize(acc[i]);
  }
  // One instruction performs 64 int8 products, so an iteration counts 64 * 12 * 1024 = 786432.
  state.counters["GMAC/s"] = benchmark::Counter(64e-9 * kChains * kSteps, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["vpdpbusd/s"] = benchmark::Counter(1.0 * kChains * kSteps, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_peak_vpdpbusd);

void BM_stream_read(benchmark::State& state) {
  const std::size_t bytes = std::size_t{256} << 20;
  // Memory from aligned_alloc has to go back through free, not delete.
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
  // Writing the whole buffer makes the system back its pages before timing starts, so the loop
  // measures reads and not first-touch page faults.
  std::memset(buffer, 1, bytes);
  const auto* p = static_cast<const __m512i*>(buffer);
  const std::size_t count = bytes / 64;
  for (auto _ : state) {
    // Four separate sums keep the loads from waiting on a single addition chain. They are joined
    // after the loop so that no load can be dropped as unused. The 4194304 vectors divide by four,
    // so there is no remainder to handle.
    __m512i s0 = _mm512_setzero_si512(), s1 = s0, s2 = s0, s3 = s0;
    for (std::size_t i = 0; i < count; i += 4) {
      s0 = _mm512_add_epi64(s0, _mm512_load_si512(p + i));
      s1 = _mm512_add_epi64(s1, _mm512_load_si512(p + i + 1));
      s2 = _mm512_add_epi64(s2, _mm512_load_si512(p + i + 2));
      s3 = _mm512_add_epi64(s3, _mm512_load_si512(p + i + 3));
    }
    __m512i s = _mm512_add_epi64(_mm512_add_epi64(s0, s1), _mm512_add_epi64(s2, s3));
    benchmark::DoNotOptimize(s);
  }
  state.counters["read_GiB/s"] =
      benchmark::Counter(static_cast<double>(bytes) / (1 << 30), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_stream_read)->Arg(0)->Arg(1)->ArgName("pages")->Iterations(10);

}  // namespace
