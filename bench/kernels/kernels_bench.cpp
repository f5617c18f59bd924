// Single-threaded kernel figures at the process's feature level (force a
// lower one with QUENTA_CPU_FEATURES=portable|avx2|avx512|vnni).
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/kernels/bench_matrix.hpp"
#include "engine/compute/kernels/attention.hpp"
#include "engine/compute/kernels/hadamard.hpp"
#include "engine/compute/kernels/kron.hpp"
#include "engine/compute/kernels/linear.hpp"
#include "engine/compute/kernels/quantize.hpp"
#include "engine/compute/memory/attention_cache.hpp"

namespace quenta {
namespace {

// args: rows R, features N, columns K, code. The whole product (activation
// quantisation, then the kernel), or with kernel_only the kernel alone on
// activations quantised beforehand. Figures in the units the machine probe
// reports, to be read against it directly.
template <bool kernel_only>
void linear_figures(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  const int k = static_cast<int>(state.range(2));
  const int code = static_cast<int>(state.range(3));
  // Static, so the tables are built once per instantiation and shared by all its argument sets.
  static const LevelTables tables = build_level_tables(bench::codebook());
  // The matrix maps k inputs to n outputs, which is why x below holds rows * k floats and y holds
  // rows * n.
  const bench::Matrix w(n, k, code);
  const auto x = bench::floats(static_cast<std::size_t>(rows) * k);
  std::vector<float> y(static_cast<std::size_t>(rows) * n);
  KernelContext ctx;
  ctx.levels = &tables;
  // The quantised activations travel inside ctx, since linear_quantized is not given x. One row
  // and several rows are prepared by different functions, and the row count here must match the
  // one passed to the kernel.
  if (kernel_only && rows == 1) quantize_row(ctx, x.data(), k, code);
  if (kernel_only && rows > 1) quantize_rows(ctx, x.data(), rows, k);
  for (auto _ : state) {
    if (kernel_only) {
      linear_quantized(ctx, w.view, y.data(), rows);
    } else {
      linear(ctx, x.data(), w.view, y.data(), rows);
    }
    benchmark::DoNotOptimize(y.data());
  }
  // One multiply-add per weight and row: R = 64 with N = K = 1024 gives 67108864 per iteration.
  // The counter type multiplies by the iterations and divides by the elapsed time.
  const double macs = static_cast<double>(rows) * n * k;
  state.counters["GMAC/s"] = benchmark::Counter(macs * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  // The matrix is counted once per iteration whatever the row count, and its bytes include the
  // group scales as well as the codes.
  state.counters["weight_GiB/s"] = benchmark::Counter(static_cast<double>(w.bytes) / (1 << 30),
                                                      benchmark::Counter::kIsIterationInvariantRate);
}

void BM_linear(benchmark::State& state) { linear_figures<false>(state); }
void BM_linear_kernel(benchmark::State& state) { linear_figures<true>(state); }

void linear_shapes(benchmark::internal::Benchmark* b) {
  const int shapes[][2] = {{256, 256}, {512, 512}, {1024, 1024}, {4096, 1024}, {2048, 512}};
  // Three row counts, five codes and five shapes make 75 runs. Each shape is given as outputs N,
  // then inputs K, in the order linear_figures reads its arguments.
  for (int rows : {1, 5, 64})
    for (int code : {1, 2, 3, 4, 5})
      for (const auto& s : shapes) b->Args({rows, s[0], s[1], code});
  b->ArgNames({"R", "N", "K", "code"});
}
BENCHMARK(BM_linear)->Apply(linear_shapes);

// The figures read against the machine probe: a matrix that fits in L2 at one
// and 64 rows, for the codes with VNNI tiles.
void kernel_shapes(benchmark::internal::Benchmark* b) {
  for (int rows : {1, 64})
    for (int code : {1, 2, 4}) b->Args({rows, 1024, 1024, code});
  b->ArgNames({"R", "N", "K", "code"});
}
BENCHMARK(BM_linear_kernel)->Apply(kernel_shapes);

// A 256 MiB code-4 matrix, far beyond the last-level cache: weight streaming.
BENCHMARK(BM_linear)->Args({1, 65536, 8192, 4})->ArgNames({"R", "N", "K", "code"})->Iterations(8);
// 65536 * 8192 weights in 256 MiB come to half a byte per weight. The fixed count of 8 iterations
// replaces the library's search for one, which would rerun the benchmark on this large matrix.
BENCHMARK(BM_linear_kernel)->Args({1, 65536, 8192, 4})->ArgNames({"R", "N", "K", "code"})->Iterations(8);

void BM_quantize_row(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const auto x = bench::floats(k);
  // ctx lives outside the loop, so the calls work in the same context rather than setting up a new
  // one each time.
  KernelContext ctx;
  for (auto _ : state) benchmark::DoNotOptimize(quantize_row(ctx, x.data(), k, 4));
}
BENCHMARK(BM_quantize_row)->Arg(1024)->Arg(8192);

void BM_attend_row(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const int bits = static_cast<int>(state.range(1));
  const int dk = 64, dv = 64, heads = 1;
  static const LevelTables tables = build_level_tables(bench::codebook());
  const auto codebook = build_cache_codebook(tables, bits);
  KernelContext ctx;
  ctx.levels = &tables;
  // An empty codebook becomes a null cache pointer. Otherwise ctx points into the local codebook,
  // which must therefore outlive the calls below.
  ctx.cache = codebook ? &*codebook : nullptr;
  // vt is sized for a position count rounded up to a multiple of 16: 150 becomes 160 and 750
  // becomes 752. The same rounded figure is the last member of the CacheView and has to agree with
  // this size.
  std::vector<std::int8_t> k8(count * dk), v8(count * dv), vt(dv * ((count + 15) / 16 * 16));
  // Room for four bits per value, so 64 values take 32 bytes per position, plus 64 spare bytes.
  // With 150 positions that is 4864 bytes. The buffers are allocated for cache_bits 0 as well.
  std::vector<std::uint8_t> kc(count * dk * 4 / 8 + 64), vc(count * dv * 4 / 8 + 64);
  std::vector<float> ks(count), vs(count);
  const CacheView cache{k8.data(), v8.data(), vt.data(), kc.data(), vc.data(), ks.data(), vs.data(),
                        heads, dk, dv, (count + 15) / 16 * 16};
  for (int p = 0; p < count; ++p) {
    auto k = bench::floats(dk), v = bench::floats(dv);
    // floats restarts from the same seed, so k would be identical at all positions. Raising one
    // element makes neighbours differ, though the pattern repeats after 64 positions: 0 and 64
    // store the same key.
    k[p % dk] += 1.0f;
    cache_store(ctx, cache, p, 0, k.data(), v.data());
  }
  std::vector<int> keys(count);
  for (int p = 0; p < count; ++p) keys[p] = p;
  const auto query = bench::floats(dk);
  std::vector<float> q(dk), out(dv);
  for (auto _ : state) {
    // Copied afresh so that the calls start from the same query whatever happens to q during one.
    // The copy of 64 floats is part of the measured time.
    q = query;
    attend_row(ctx, cache, 0, keys.data(), count, q.data(), 0.125f, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["positions/s"] = benchmark::Counter(count, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_attend_row)->ArgsProduct({{150, 750}, {0, 4}})->ArgNames({"positions", "cache_bits"});

// Several query rows against the same 8-bit cache rows (the hypotheses of a
// decoder step against the encoder output; an encoder head's positions);
// key_blocks: 1 scores from the cache's key blocks (the cross-attention
// memory's layout), 0 from its rows.
void BM_attend_rows(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0)), rows = static_cast<int>(state.range(1));
  const int dk = 64, dv = 64, heads = 4;
  KernelContext ctx;
  AttentionCache memory;
  size_attention_cache(memory, CacheShape{dk, dv, 0}, heads, count);
  const CacheView rows_view = memory.view();
  for (int p = 0; p < count; ++p)
    for (int h = 0; h < heads; ++h) {
      auto k = bench::floats(dk), v = bench::floats(dv);
      k[(p + h) % dk] += 1.0f;
      cache_store(ctx, rows_view, p, h, k.data(), v.data());
    }
  if (state.range(2) != 0) build_key_blocks(memory);
  const CacheView cache = memory.view();
  std::vector<int> keys(count);
  for (int p = 0; p < count; ++p) keys[p] = p;
  const auto query = bench::floats(rows * dk);
  std::vector<float> q(rows * dk), out(rows * dv);
  for (auto _ : state) {
    q = query;
    attend_rows(ctx, cache, 1, keys.data(), count, q.data(), dk, rows, 0.125f, out.data(), dv);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["query_positions/s"] =
      benchmark::Counter(static_cast<double>(count) * rows, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_attend_rows)
    ->ArgsProduct({{750}, {1, 5, 6}, {0, 1}})
    ->ArgNames({"positions", "rows", "key_blocks"});

// args: the input rows that can be non-zero and the output rows wanted (32 and
// 32: the whole product; the feed-forward's first map has 16 and 32, its last
// 32 and 16 at d = 512).
void BM_kron_linear(benchmark::State& state) {
  const int a = 32, b = 32;  // S = 1024
  const int input_rows = static_cast<int>(state.range(0)), output_rows = static_cast<int>(state.range(1));
  const auto x = bench::floats(a * b), v = bench::floats(a * a), w = bench::floats(b * b);
  std::vector<float> out(a * b);
  for (auto _ : state) {
    kron_linear_rows(x.data(), v.data(), w.data(), a, b, input_rows, output_rows, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["FLOP/s"] = benchmark::Counter(2.0 * b * output_rows * (input_rows + b),
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_kron_linear)->Args({32, 32})->Args({16, 32})->Args({32, 16})->ArgNames({"input_rows", "output_rows"});

void BM_hadamard_block(benchmark::State& state) {
  auto v = bench::floats(128);
  for (auto _ : state) {
    // Works in place, so an iteration continues from the previous one's output and not from the
    // original random values.
    hadamard_block(v.data(), 128);
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_hadamard_block);

}  // namespace
}  // namespace quenta
