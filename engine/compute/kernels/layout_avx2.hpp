#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "engine/compute/kernels/codes.hpp"

// Only for files compiled with AVX2.
namespace quenta::detail {

// 32 values (elements 32i ... 32i + 31 of a group) to their single-row positions.
inline void store_in_layout(__m256i natural, int i, RowLayout layout, std::int8_t* out) {
  if (layout == RowLayout::natural) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), natural);
  } else if (layout == RowLayout::pairs) {
    // element 2j to j, 2j + 1 to 64 + j
    const __m256i split = _mm256_shuffle_epi8(
        natural, _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,
                                  0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
    const __m256i halves = _mm256_permute4x64_epi64(split, 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm256_castsi256_si128(halves));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64 + 16 * i), _mm256_extracti128_si256(halves, 1));
  } else {
    // element 4j + t to 32t + j
    const __m256i split = _mm256_shuffle_epi8(
        natural, _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                  0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
    const __m256i by_t = _mm256_permutevar8x32_epi32(split, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    alignas(32) std::int64_t quarters[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(quarters), by_t);
    for (int t = 0; t < 4; ++t) std::memcpy(out + 32 * t + 8 * i, &quarters[t], 8);
  }
}

}  // namespace quenta::detail
