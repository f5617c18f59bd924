#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/compute/kernels/half.hpp"
#include "engine/compute/kernels/context.hpp"
#include "engine/compute/kernels/features.hpp"
#include "engine/compute/kernels/level_tables.hpp"
#include "engine/compute/kernels/parallel.hpp"
#include "engine/compute/kernels/quant_matrix.hpp"

namespace quenta::test {

// Sorted non-uniform levels in the range of a unit normal divided by sqrt(128).
inline std::array<float, 28> codebook() {
  return {-0.1335f, -0.0400f, 0.0400f, 0.1335f,
          -0.1900f, -0.1180f, -0.0664f, -0.0216f, 0.0216f, 0.0664f, 0.1180f, 0.1900f,
          -0.2396f, -0.1846f, -0.1478f, -0.1184f, -0.0930f, -0.0700f, -0.0483f, -0.0276f,
          0.0070f,  0.0276f,  0.0483f,  0.0700f,  0.0930f,  0.1184f,  0.1846f,  0.2396f};
}

inline std::uint16_t float_to_half(float f) {  // small positive normal values only
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  return static_cast<std::uint16_t>(((bits >> 16) & 0x8000u) | (exponent << 10) |
                                    ((bits >> 13) & 0x3FFu));
}

// A block-quantised matrix with its own storage: random codes and scales laid
// out as in an archive tensor.
struct OwnedMatrix {
  std::vector<std::uint8_t> data;
  std::vector<float> scales;
  QuantMatrix view;

  OwnedMatrix(int rows, int columns, int code, std::uint32_t seed) {
    std::mt19937 rng(seed);
    const QuantMatrix shape{.rows = rows, .columns = columns, .code = code};
    const std::size_t code_bytes = rows * shape.row_bytes();
    const std::size_t groups = static_cast<std::size_t>(rows) * shape.groups();
    data.resize(code_bytes + 2 * groups);
    for (std::size_t i = 0; i < code_bytes; ++i) data[i] = static_cast<std::uint8_t>(rng());
    std::uniform_real_distribution<float> scale(0.25f, 2.0f);
    for (std::size_t i = 0; i < groups; ++i) {
      const std::uint16_t h = float_to_half(scale(rng));
      data[code_bytes + 2 * i] = static_cast<std::uint8_t>(h);
      data[code_bytes + 2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
    }
    view = quant_matrix_view(data.data(), rows, columns, code);
    scales = widen_group_scales(view);
    view.scales = scales.data();
  }
  OwnedMatrix(const OwnedMatrix&) = delete;
};

inline std::vector<float> random_floats(std::size_t n, std::uint32_t seed, float spread = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, spread);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

struct Level {
  std::string name;
  CpuFeatures features;
};

// Every feature level this processor can run, lowest first.
inline std::vector<Level> runnable_levels() {
  std::vector<Level> out;
  for (const char* name : {"portable", "avx2", "avx512", "vnni", "native"}) {
    const CpuFeatures allowed = *feature_level(name);
    const CpuFeatures f = intersect(allowed, orrin::platform::detect_cpu_features());
    if (f == allowed || std::string(name) == "portable") out.push_back({name, f});
  }
  return out;
}

}  // namespace quenta::test

namespace quenta::test {

// A stand-in for the model's pool: runs the chunks of a parallel loop one
// after another, so that kernels see split ranges without threads.
inline Parallel chunked_parallel() {
  return Parallel{.pool = nullptr,
                  .dispatch = [](void*, std::int64_t n, RangeBody body, void* context) {
                    const std::int64_t chunks = std::min<std::int64_t>(n, 3);
                    for (std::int64_t i = 0; i < chunks; ++i) body(context, i * n / chunks, (i + 1) * n / chunks);
                  }};
}

}  // namespace quenta::test

namespace quenta::test {

inline KernelContext make_context(const CpuFeatures& features, const LevelTables* levels = nullptr,
                                  Parallel parallel = {}) {
  KernelContext ctx;
  ctx.features = features;
  ctx.levels = levels;
  ctx.parallel = parallel;
  return ctx;
}

}  // namespace quenta::test
