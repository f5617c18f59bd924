#include <immintrin.h>

#include "bench/kernels/machine_peaks.hpp"

namespace orrin::bench::detail {

// 32 unsigned x signed byte products a vpmaddubsw, widened to 32-bit sums by
// vpmaddwd with ones and accumulated: the engine's AVX2 8-bit dot.
std::int64_t int8_dot_chains_avx2(std::int64_t rounds) {
  constexpr int kChains = 12, kSteps = 1024;
  __m256i acc[kChains];
  for (int i = 0; i < kChains; ++i) acc[i] = _mm256_set1_epi32(i);
  __m256i a = _mm256_set1_epi8(3), b = _mm256_set1_epi8(-5), ones = _mm256_set1_epi16(1);
  __asm__ volatile("" : "+x"(a), "+x"(b), "+x"(ones));
  for (std::int64_t r = 0; r < rounds; ++r) {
    for (int s = 0; s < kSteps; ++s) {
      for (int i = 0; i < kChains; ++i) {
        __asm__ volatile("" : "+x"(a));  // a product of its own for every chain, not one shared
        acc[i] = _mm256_add_epi32(acc[i], _mm256_madd_epi16(_mm256_maddubs_epi16(a, b), ones));
      }
    }
  }
  for (int i = 0; i < kChains; ++i) __asm__ volatile("" : : "x"(acc[i]));
  return rounds * kChains * kSteps * 32;
}

std::uint64_t stream_sum_avx2(const void* data, std::size_t bytes) {
  const auto* p = static_cast<const __m256i*>(data);
  const std::size_t count = bytes / 32;
  __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
  for (std::size_t i = 0; i < count; i += 4) {
    s0 = _mm256_add_epi64(s0, _mm256_load_si256(p + i));
    s1 = _mm256_add_epi64(s1, _mm256_load_si256(p + i + 1));
    s2 = _mm256_add_epi64(s2, _mm256_load_si256(p + i + 2));
    s3 = _mm256_add_epi64(s3, _mm256_load_si256(p + i + 3));
  }
  const __m256i s = _mm256_add_epi64(_mm256_add_epi64(s0, s1), _mm256_add_epi64(s2, s3));
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), s);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

}  // namespace orrin::bench::detail
