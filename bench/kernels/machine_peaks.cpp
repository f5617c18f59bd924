#include "bench/kernels/machine_peaks.hpp"

#include <chrono>
#include <cstring>

#include "engine/compute/kernels/features.hpp"

namespace orrin::bench {

const char* name(Int8Path path) {
  switch (path) {
    case Int8Path::vnni: return "vpdpbusd (AVX-512 VNNI)";
    case Int8Path::avx2: return "vpmaddubsw+vpmaddwd (AVX2)";
    case Int8Path::portable: return "scalar";
  }
  return "?";
}

bool has_path(Int8Path path) {
  const auto& f = quenta::cpu_features();
  switch (path) {
    case Int8Path::vnni: return f.has_vnni;
    case Int8Path::avx2: return f.has_avx2;
    case Int8Path::portable: return true;
  }
  return false;
}

Int8Path widest_int8_path() {
  for (Int8Path p : {Int8Path::vnni, Int8Path::avx2})
    if (has_path(p)) return p;
  return Int8Path::portable;
}

std::int64_t int8_dot_chains(Int8Path path, std::int64_t rounds) {
  switch (path) {
    case Int8Path::vnni: return detail::int8_dot_chains_vnni(rounds);
    case Int8Path::avx2: return detail::int8_dot_chains_avx2(rounds);
    case Int8Path::portable: return detail::int8_dot_chains_portable(rounds);
  }
  return 0;
}

std::uint64_t stream_sum(const void* data, std::size_t bytes) {
  const auto& f = quenta::cpu_features();
  if (f.has_vnni) return detail::stream_sum_avx512(data, bytes);  // compiled with the VNNI chains
  if (f.has_avx2) return detail::stream_sum_avx2(data, bytes);
  const auto* p = static_cast<const std::uint64_t*>(data);
  std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (std::size_t i = 0; i < bytes / 8; i += 4) {
    s0 += p[i];
    s1 += p[i + 1];
    s2 += p[i + 2];
    s3 += p[i + 3];
  }
  return s0 + s1 + s2 + s3;
}

double int8_peak_gmacs(Int8Path path, double seconds) {
  using clock = std::chrono::steady_clock;
  (void)int8_dot_chains(path, 16);  // warm up
  std::int64_t macs = 0;
  const auto start = clock::now();
  double elapsed = 0.0;
  while (elapsed < seconds) {
    macs += int8_dot_chains(path, 64);
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  }
  return static_cast<double>(macs) / elapsed * 1e-9;
}

namespace detail {

std::int64_t int8_dot_chains_portable(std::int64_t rounds) {
  constexpr int kChains = 8, kSteps = 1024;
  std::int32_t acc[kChains] = {};
  volatile std::int8_t a = 3, b = -5;
  const std::int8_t x = a, y = b;
  for (std::int64_t r = 0; r < rounds; ++r)
    for (int s = 0; s < kSteps; ++s)
      for (int i = 0; i < kChains; ++i) {
        acc[i] += x * y;
        __asm__ volatile("" : "+r"(acc[i]));  // one real multiply-add a step
      }
  volatile std::int32_t sink = 0;
  for (int i = 0; i < kChains; ++i) sink = sink + acc[i];
  return rounds * kChains * kSteps;
}

}  // namespace detail
}  // namespace orrin::bench
