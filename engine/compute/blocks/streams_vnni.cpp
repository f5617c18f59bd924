#include <immintrin.h>

#include <algorithm>
#include <cstddef>

#include "engine/compute/blocks/streams.hpp"

namespace quenta::detail {

// Up to 16 rows per pass over z, 64 bytes at a time (n a multiple of 64).
// The unsigned x signed dot takes each row byte as r + 128 (XOR 0x80), so
// 128 * sum(z) is taken off the result.
void stream_projection_vnni(const std::int8_t* rows, std::int32_t count, std::int32_t n, const std::int8_t* z,
                            std::int32_t z_sum, std::int32_t* out) {
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  for (std::int32_t first = 0; first < count; first += 16) {
    const std::int32_t block = std::min(16, count - first);
    const std::int8_t* base = rows + static_cast<std::size_t>(first) * static_cast<std::size_t>(n);
    __m512i acc[16];
    for (std::int32_t r = 0; r < 16; ++r) acc[r] = _mm512_setzero_si512();
    for (std::int32_t e = 0; e < n; e += 64) {
      const __m512i zz = _mm512_loadu_si512(z + e);
      for (std::int32_t r = 0; r < block; ++r) {
        const __m512i w = _mm512_loadu_si512(base + static_cast<std::size_t>(r) * static_cast<std::size_t>(n) + e);
        acc[r] = _mm512_dpbusd_epi32(acc[r], _mm512_xor_si512(w, flip), zz);
      }
    }
    for (std::int32_t r = 0; r < block; ++r) out[first + r] = _mm512_reduce_add_epi32(acc[r]) - 128 * z_sum;
  }
}

}  // namespace quenta::detail
