// Dispatch latency of parallel_for: an empty job over as many indices as the
// pool has threads, issued back to back so that the workers stay spinning.
#include <benchmark/benchmark.h>

#include <atomic>

#include "engine/thread_pool/pool_sizing.hpp"
#include "engine/thread_pool/thread_pool.hpp"

namespace {

void BM_ParallelForDispatch(benchmark::State& state) {
  quenta::ThreadPool pool(static_cast<std::int32_t>(state.range(0)));
  std::atomic<std::int64_t> sink{0};
  const auto body = [&](std::int32_t begin, std::int32_t end) {
    sink.fetch_add(end - begin, std::memory_order_relaxed);
  };
  for (int i = 0; i < 1000; ++i) pool.parallel_for(pool.thread_count(), body);  // workers awake
  for (auto _ : state) pool.parallel_for(pool.thread_count(), body);
  state.counters["threads"] = pool.thread_count();
}

void BM_ParallelForSerial(benchmark::State& state) {
  quenta::ThreadPool pool(1);
  std::int64_t sink = 0;
  for (auto _ : state) {
    pool.parallel_for(8, [&](std::int32_t begin, std::int32_t end) { sink += end - begin; });
    benchmark::DoNotOptimize(sink);
  }
}

}  // namespace

BENCHMARK(BM_ParallelForDispatch)->Arg(2)->Arg(quenta::pool_thread_count())->UseRealTime();
BENCHMARK(BM_ParallelForSerial);
