// Dispatch latency of parallel_for: an empty job over as many indices as the
// pool has threads, issued back to back so that the workers stay spinning.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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
  // Each dispatch is also timed alone: on a shared machine the mean mostly
  // measures preemption, the low percentiles the handshake itself.
  std::vector<std::int64_t> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pool.parallel_for(pool.thread_count(), body);
    const auto stop = std::chrono::steady_clock::now();
    if (samples.size() < samples.capacity()) samples.push_back((stop - start).count());
  }
  std::sort(samples.begin(), samples.end());
  const auto percentile = [&](double p) {
    return samples.empty() ? 0.0 : static_cast<double>(samples[static_cast<std::size_t>(p * (samples.size() - 1))]);
  };
  state.counters["threads"] = pool.thread_count();
  state.counters["p10_ns"] = percentile(0.10);
  state.counters["p50_ns"] = percentile(0.50);
  state.counters["p90_ns"] = percentile(0.90);
}

void BM_ParallelForSerial(benchmark::State& state) {
  quenta::ThreadPool pool(1);
  std::int64_t sink = 0;
  for (auto _ : state) {
    pool.parallel_for(8, [&](std::int32_t begin, std::int32_t end) { sink += end - begin; });
    benchmark::DoNotOptimize(sink);
  }
}

// Jobs of a few microseconds a chunk over the pool's full size while one more
// thread of this process keeps a core busy, as a browser or a build would: a
// pool that needed every worker for every job would wait for a descheduled
// one a time slice at a time.
void BM_ParallelForBesideBusyThread(benchmark::State& state) {
  quenta::ThreadPool pool(quenta::pool_thread_count());
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    std::uint64_t x = 1;
    while (!stop.load(std::memory_order_relaxed)) x = x * 6364136223846793005ull + 1;
    benchmark::DoNotOptimize(x);
  });
  std::vector<double> sums(static_cast<std::size_t>(pool.thread_count()));
  const auto body = [&](std::int32_t begin, std::int32_t end) {
    for (std::int32_t i = begin; i < end; ++i) {
      double sum = 0.0;
      for (int k = 0; k < 4000; ++k) sum += k * 1e-9 * (i + 1);
      sums[static_cast<std::size_t>(i)] = sum;
    }
  };
  for (auto _ : state) pool.parallel_for(pool.thread_count(), body);
  benchmark::DoNotOptimize(sums.data());
  stop = true;
  busy.join();
  state.counters["threads"] = pool.thread_count();
}

}  // namespace

// Two threads, and the size this machine's pools get when that differs.
BENCHMARK(BM_ParallelForDispatch)->Apply([](benchmark::internal::Benchmark* b) {
  b->Arg(2)->UseRealTime();
  if (quenta::pool_thread_count() != 2) b->Arg(quenta::pool_thread_count());
});
BENCHMARK(BM_ParallelForSerial);
BENCHMARK(BM_ParallelForBesideBusyThread)->UseRealTime()->Unit(benchmark::kMicrosecond);
