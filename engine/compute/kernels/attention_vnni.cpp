#include <immintrin.h>

#include <algorithm>

#include "engine/compute/kernels/paths.hpp"

namespace quenta::detail {

// 64 elements at a time: the J code bytes of every 8 elements go to their
// own 64-bit lane, vpmultishiftqb brings each code to the bottom of its byte,
// and the 8-bit level table (repeated over 64 bytes) ignores the bits above.
void prepare_cache_decoder(int bits, const std::int8_t* levels, CacheDecoderTables& tables) {
  for (int j = 0; j < 64; ++j) {
    tables.levels[j] = levels[j & ((1 << bits) - 1)];
    tables.gather[j] = static_cast<std::uint8_t>(std::min(63, bits * (j / 8) + j % 8));
    tables.shifts[j] = static_cast<std::uint8_t>(bits * (j % 8));
  }
}

void decode_cache_row_vnni(const std::uint8_t* codes, int bits, int n, const CacheDecoderTables& tables,
                           std::int8_t* out) {
  const __m512i t = _mm512_load_si512(tables.levels);
  const __m512i g = _mm512_load_si512(tables.gather);
  const __m512i s = _mm512_load_si512(tables.shifts);
  const __mmask64 load = (__mmask64{1} << (8 * bits)) - 1;  // 8 x J bytes per 64 elements
  for (int e = 0; e + 64 <= n; e += 64) {
    const __m512i c = _mm512_maskz_loadu_epi8(load, codes + e * bits / 8);
    _mm512_storeu_si512(out + e, _mm512_permutexvar_epi8(_mm512_multishift_epi64_epi8(s, _mm512_permutexvar_epi8(g, c)), t));
  }
  const int done = n / 64 * 64;
  if (done < n) {  // 16, 32 or 48 elements left
    const __mmask64 rest = (__mmask64{1} << ((n - done) * bits / 8)) - 1;
    const __m512i c = _mm512_maskz_loadu_epi8(rest, codes + done * bits / 8);
    const __mmask64 store = (__mmask64{1} << (n - done)) - 1;
    _mm512_mask_storeu_epi8(out + done, store,
                            _mm512_permutexvar_epi8(_mm512_multishift_epi64_epi8(s, _mm512_permutexvar_epi8(g, c)), t));
  }
}

}  // namespace quenta::detail
