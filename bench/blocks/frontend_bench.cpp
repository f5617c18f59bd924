// The front end on 30 s of audio (480000 samples, 80 mel bins, N = 512,
// W = 400, H = 160: 3000 frames).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/compute/frontend/frontend.hpp"
#include "engine/compute/kernels/features.hpp"
#include "engine/thread_pool/pool_sizing.hpp"
#include "engine/thread_pool/thread_pool.hpp"
#include "engine/model/pool_parallel.hpp"
#include "tests/blocks/mel_fixture.hpp"

namespace {

// The generator has a fixed seed, so the three benchmarks measure the same clip.
std::vector<float> clip() {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(480000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The fast sine restarts at phase zero after 16000 samples, which keeps its argument below
    // 800. The slow sine, with a period of about 20944 samples, makes the level swell and fade up
    // to 0.2 before the noise is added.
    x[i] = 0.2f * std::sin(0.05f * static_cast<float>(i % 16000)) * std::sin(static_cast<float>(i) * 0.0003f) + noise(rng);
  }
  return x;
}

void run(benchmark::State& state, const quenta::frontend::Kernels& kernels, bool pooled) {
  const quenta::FrontEndTables tables = quenta::testing::speech_tables();
  const std::vector<float> x = clip();
  quenta::ThreadPool pool(pooled ? quenta::pool_thread_count() : 1);
  const quenta::Parallel parallel = quenta::parallel_on(pool);
  quenta::FrontEndOutput out;
  for (auto _ : state) {
    quenta::compute_features_with(kernels, tables, x.data(), x.size(), out, parallel);
    benchmark::DoNotOptimize(out.features.data());
  }
  state.counters["threads"] = pool.thread_count();
}

void BM_FrontEnd30s(benchmark::State& state) {
  // The AVX2 kernels would hit illegal instructions on a CPU without them, hence the test. On such
  // a machine this benchmark runs the same kernels as the portable one.
  const bool avx2 = quenta::cpu_features().has_avx2;
  run(state, avx2 ? quenta::frontend::avx2_kernels : quenta::frontend::portable_kernels, true);
}
void BM_FrontEnd30sSerial(benchmark::State& state) {
  run(state, quenta::cpu_features().has_avx2 ? quenta::frontend::avx2_kernels : quenta::frontend::portable_kernels,
      false);
}
void BM_FrontEnd30sPortable(benchmark::State& state) { run(state, quenta::frontend::portable_kernels, true); }

BENCHMARK(BM_FrontEnd30s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrontEnd30sSerial)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrontEnd30sPortable)->Unit(benchmark::kMillisecond);

}  // namespace
