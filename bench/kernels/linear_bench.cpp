// The matrix product as the engine runs it (activation quantisation
// included) on the model's thread pool, beside the machine's int8 peak:
// peak_GMAC/s is the machine probe's dot chains of the widest int8 path the
// processor has, run on all the pool's threads at once just before and just
// after the product; of_peak is GMAC/s over it. Pin the process to as many
// cores as threads (taskset -c) on a shared machine. QUENTA_CPU_FEATURES=portable|avx2|avx512|vnni forces a lower path.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench/kernels/bench_matrix.hpp"
#include "bench/kernels/machine_peaks.hpp"
#include "engine/compute/kernels/linear.hpp"
#include "engine/compute/kernels/linear_tiles.hpp"
#include "engine/model/pool_parallel.hpp"

namespace quenta {
namespace {


// The int8 peak of the pool's cores as they are now: the machine probe's dot
// chains on every thread at once, so that a loaded machine lowers the peak
// and the product alike.
double pool_peak_gmacs(ThreadPool& pool, double seconds = 0.1) {
  using clock = std::chrono::steady_clock;
  const auto path = orrin::bench::widest_int8_path();
  const int threads = pool.thread_count();
  std::vector<std::int64_t> macs(threads, 0);
  const auto start = clock::now();
  double elapsed = 0.0;
  while (elapsed < seconds) {
    pool.parallel_for(threads, [&](std::int32_t b, std::int32_t e) {
      for (std::int32_t i = b; i < e; ++i) macs[i] += orrin::bench::int8_dot_chains(path, 16);
    });
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  }
  double total = 0.0;
  for (auto m : macs) total += static_cast<double>(m);
  return total / elapsed * 1e-9;
}

// args: rows R, features N, columns K, code, threads, tiles (1: with the
// load-time layout of 4-bit codes, as the engine loads its matrices).
void BM_linear_share(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  const int k = static_cast<int>(state.range(2));
  const int code = static_cast<int>(state.range(3));
  const int threads = static_cast<int>(state.range(4));
  static const LevelTables tables = build_level_tables(bench::codebook());
  const bench::Matrix matrix(n, k, code);
  const auto tiles = state.range(5) != 0 ? tile_codes(matrix.view) : std::vector<std::uint8_t>{};
  QuantMatrix w = matrix.view;
  w.tiles = tiles.empty() ? nullptr : tiles.data();
  const auto x = bench::floats(static_cast<std::size_t>(rows) * k);
  std::vector<float> y(static_cast<std::size_t>(rows) * n);
  ThreadPool pool(threads);
  KernelContext ctx;
  ctx.levels = &tables;
  ctx.parallel = parallel_on(pool);
  const double before = pool_peak_gmacs(pool);
  for (auto _ : state) {
    linear(ctx, x.data(), w, y.data(), rows);
    benchmark::DoNotOptimize(y.data());
  }
  const double peak = (before + pool_peak_gmacs(pool)) / 2;  // measured before and after
  const double macs = static_cast<double>(rows) * n * k;
  state.counters["GMAC/s"] = benchmark::Counter(macs * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_GMAC/s"] = peak;
  state.counters["of_peak"] = benchmark::Counter(macs * 1e-9 / peak, benchmark::Counter::kIsIterationInvariantRate);
}

void share_shapes(benchmark::internal::Benchmark* b) {
  const int shapes[][2] = {{1024, 1024}, {4096, 1024}, {1024, 4096}};  // N x K
  for (int threads : {1, 2})
    for (const auto& s : shapes)
      for (int rows : {1, 5, 64, 256}) b->Args({rows, s[0], s[1], 4, threads, 1});
  // Without the load-time layout, and the other codes, on one shape.
  for (int rows : {5, 64}) b->Args({rows, 1024, 1024, 4, 1, 0});
  for (int code : {1, 2, 3, 5})
    for (int rows : {1, 5, 64}) b->Args({rows, 1024, 1024, code, 1, 0});
  b->ArgNames({"R", "N", "K", "code", "threads", "tiles"});
}
BENCHMARK(BM_linear_share)->Apply(share_shapes)->UseRealTime();

}  // namespace
}  // namespace quenta
