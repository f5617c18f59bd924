/*
 * Computes the signed 8-bit dot product 32 elements at a time, then folds the eight 32-bit lanes
 * into one and adds the last n % 32 products in scalar code.
 */
#include <immintrin.h>

#include "engine/compute/kernels/paths.hpp"

namespace quenta::detail {

std::int32_t dot_i8_avx2(const std::int8_t* a, const std::int8_t* b, int n) {
  __m256i acc = _mm256_setzero_si256();
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    // b must not contain -128: where a is negative its sign is flipped, and -128 negated in 8 bits
    // stays -128.
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    // |a| times b with a's sign: pair sums stay within 2 x 127 x 127.
    const __m256i pairs = _mm256_maddubs_epi16(_mm256_abs_epi8(va), _mm256_sign_epi8(vb, va));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
  }
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  std::int32_t sum = _mm_cvtsi128_si32(s);
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace quenta::detail
