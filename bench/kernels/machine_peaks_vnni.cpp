#include <immintrin.h>

#include "bench/kernels/machine_peaks.hpp"

namespace orrin::bench::detail {

// Independent vpdpbusd chains: 64 byte products a instruction.
std::int64_t int8_dot_chains_vnni(std::int64_t rounds) {
  constexpr int kChains = 12, kSteps = 1024;
  __m512i acc[kChains];
  for (int i = 0; i < kChains; ++i) acc[i] = _mm512_set1_epi32(i);
  __m512i a = _mm512_set1_epi8(3), b = _mm512_set1_epi8(-5);
  __asm__ volatile("" : "+v"(a), "+v"(b));
  for (std::int64_t r = 0; r < rounds; ++r)
    for (int s = 0; s < kSteps; ++s)
      for (int i = 0; i < kChains; ++i) acc[i] = _mm512_dpbusd_epi32(acc[i], a, b);
  for (int i = 0; i < kChains; ++i) __asm__ volatile("" : : "v"(acc[i]));
  return rounds * kChains * kSteps * 64;
}

std::uint64_t stream_sum_avx512(const void* data, std::size_t bytes) {
  const auto* p = static_cast<const __m512i*>(data);
  const std::size_t count = bytes / 64;
  __m512i s0 = _mm512_setzero_si512(), s1 = s0, s2 = s0, s3 = s0;
  for (std::size_t i = 0; i < count; i += 4) {
    s0 = _mm512_add_epi64(s0, _mm512_load_si512(p + i));
    s1 = _mm512_add_epi64(s1, _mm512_load_si512(p + i + 1));
    s2 = _mm512_add_epi64(s2, _mm512_load_si512(p + i + 2));
    s3 = _mm512_add_epi64(s3, _mm512_load_si512(p + i + 3));
  }
  return static_cast<std::uint64_t>(_mm512_reduce_add_epi64(
      _mm512_add_epi64(_mm512_add_epi64(s0, s1), _mm512_add_epi64(s2, s3))));
}

}  // namespace orrin::bench::detail
