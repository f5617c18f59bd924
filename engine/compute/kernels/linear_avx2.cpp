/*
 * Computes the products of coded weights and 8-bit activations with AVX2, for one feature, for a
 * tile of four features, or for a range of features against several rows. The codes of a group
 * become signed levels through a byte shuffle used as a table, and dot32 turns levels and
 * activations into exact integer sums. These are converted to float, weighted by the group's two
 * scales and accumulated, with the common level scale applied at the end. Weights must be decoded
 * into the order the activations are stored in: a layout for the single row, natural order for
 * several rows.
 */
#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "engine/compute/kernels/paths.hpp"

namespace quenta::detail {
namespace {

// Exact 8-bit dot of 32 weight bytes with 32 activation bytes, as 8 int32
// partial sums: |w| times q carrying the sign of w keeps every pair sum of
// vpmaddubsw within 2 x 127 x 127, so nothing saturates.
inline __m256i dot32(__m256i w, __m256i q) {
  // vpmaddubsw needs an unsigned first operand, hence the moved sign: w = -3 and q = 5 become 3
  // and -5, product -15. Activations must stay within -127 to 127, because -128 cannot be negated
  // in a byte.
  const __m256i pairs = _mm256_maddubs_epi16(_mm256_abs_epi8(w), _mm256_sign_epi8(q, w));
  return _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
}

// Folds 8 lanes to 4, 2 and 1: 0x4E swaps the 64-bit halves and 0xB1 swaps neighbouring lanes, so
// lane 0 ends with the total.
inline std::int32_t hsum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// The shuffle looks up within each 128-bit lane, so both lanes need the table. It loads 16 bytes
// whatever the code width, so levels must have 16 readable entries.
inline __m256i level_table(const std::int8_t* levels) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(levels)));
}

// One group of 4-bit codes against a row in pair order (element 2j at j,
// 2j + 1 at 64 + j): 8 int32 partial sums.
inline __m256i group_code4(const std::uint8_t* codes, __m256i table, const std::int8_t* q) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes));
  const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + 32));
  const __m256i* qv = reinterpret_cast<const __m256i*>(q);
  __m256i acc = dot32(_mm256_shuffle_epi8(table, _mm256_and_si256(c0, nibble)), _mm256_loadu_si256(qv));
  acc = _mm256_add_epi32(acc, dot32(_mm256_shuffle_epi8(table, _mm256_and_si256(c1, nibble)),
                                    _mm256_loadu_si256(qv + 1)));
  // The shift works on 16-bit units and drags bits across the byte border, so the mask must follow
  // it: bytes 0x12 and 0xAB shift to 0xB1 and 0x0A, and masking leaves the high nibbles 1 and 10.
  acc = _mm256_add_epi32(acc, dot32(_mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(c0, 4), nibble)),
                                    _mm256_loadu_si256(qv + 2)));
  acc = _mm256_add_epi32(acc, dot32(_mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(c1, 4), nibble)),
                                    _mm256_loadu_si256(qv + 3)));
  return acc;
}

inline __m256i group_dot(const std::int8_t* w, const std::int8_t* q) {
  __m256i acc = _mm256_setzero_si256();
  for (int i = 0; i < kGroupSize; i += 32)
    acc = _mm256_add_epi32(acc, dot32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i)),
                                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i))));
  return acc;
}

// Codes 2 and 4 of a group as 8-bit levels in natural element order.
inline void decode_natural(const std::uint8_t* codes, int code, const std::int8_t* levels,
                           std::int8_t* out) {
  const __m256i table = level_table(levels);
  if (code_bits(code) == 4) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    for (int half = 0; half < 2; ++half) {
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + 32 * half));
      const __m256i lo = _mm256_shuffle_epi8(table, _mm256_and_si256(c, nibble));
      const __m256i hi = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble));
      const __m256i a = _mm256_unpacklo_epi8(lo, hi);  // elements 0-15 | 32-47 of this half
      const __m256i b = _mm256_unpackhi_epi8(lo, hi);  // elements 16-31 | 48-63
      // Unpacking interleaves within 128-bit lanes, which leaves the quarters out of order; 0x20
      // joins the two low lanes into elements 0-31 and 0x31 the two high lanes into 32-63.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64 * half), _mm256_permute2x128_si256(a, b, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64 * half + 32), _mm256_permute2x128_si256(a, b, 0x31));
    }
  } else if (code == 2 || code == 5) {
    // Byte j holds elements 4j .. 4j + 3. Each byte is copied into four, the
    // upper two copies shifted down by 4 bits, and the two bits of element t
    // masked in place; the table maps both bit positions of a copy to levels.
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                            4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7);
    const __m256i low_mask = _mm256_set1_epi32(0x00000C03);
    const __m256i high_mask = _mm256_set1_epi32(0x0C030000);
    alignas(16) std::int8_t by_bits[16] = {};
    // A masked index has at most one of its two bit pairs set, so the nonzero pair names the
    // level: 2 and 8 both give levels[2], and 0 gives levels[0].
    for (int v = 0; v < 16; ++v) by_bits[v] = levels[(v & 3) != 0 ? (v & 3) : (v >> 2)];
    const __m256i two_bit_table = level_table(by_bits);
    for (int quarter = 0; quarter < 4; ++quarter) {
      // Eight code bytes yield 32 levels. They are copied to both lanes because the upper half of
      // spread picks bytes 4-7, which a lane-bound shuffle could not reach otherwise.
      const __m256i c = _mm256_broadcastq_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + 8 * quarter)));
      const __m256i copies = _mm256_shuffle_epi8(c, spread);
      // For code byte 0xE4 the four index bytes become 0, 4, 2 and 12, which the table maps to
      // levels 0, 1, 2 and 3.
      const __m256i idx = _mm256_or_si256(_mm256_and_si256(copies, low_mask),
                                          _mm256_and_si256(_mm256_srli_epi32(copies, 4), high_mask));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * quarter), _mm256_shuffle_epi8(two_bit_table, idx));
    }
  } else {
    decode_group(codes, code, levels, RowLayout::natural, out);
  }
}

}  // namespace

float feature_avx2(const QuantMatrix& w, int n, const CodeLevels& levels, const QuantizedActivations& a,
                   RowLayout layout) {
  const std::uint8_t* codes = w.row_codes(n);
  const float* scales = w.row_scales(n);
  const __m256i table = level_table(levels.q8.data());
  // The shortcuts hold only when code width and activation order both match; other combinations go
  // through decode_group, which writes the levels in the given layout.
  const bool nibbles = code_bits(w.code) == 4 && layout == RowLayout::pairs;
  const bool quads = code_bits(w.code) == 2 && layout == RowLayout::quads;
  alignas(32) std::int8_t decoded[kGroupSize];
  __m256 acc = _mm256_setzero_ps();
  for (int g = 0; g < a.groups; ++g) {
    const std::uint8_t* group = codes + static_cast<std::size_t>(g) * w.group_bytes();
    const std::int8_t* q = a.values.data() + g * kGroupSize;
    __m256i dot;
    if (nibbles) {
      dot = group_code4(group, table, q);
    } else if (quads) {
      // Position 32t + j holds bits 2t, 2t + 1 of code byte j.
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group));
      dot = _mm256_setzero_si256();
      for (int t = 0; t < 4; ++t) {
        const __m256i idx = _mm256_and_si256(_mm256_srl_epi16(c, _mm_cvtsi32_si128(2 * t)), _mm256_set1_epi8(3));
        dot = _mm256_add_epi32(dot, dot32(_mm256_shuffle_epi8(table, idx),
                                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32 * t))));
      }
    } else {
      decode_group(group, w.code, levels.q8.data(), layout, decoded);
      dot = group_dot(decoded, q);
    }
    // A group's sum stays within 128 x 128 x 128 = 2^21 in magnitude, so the conversion to float
    // is exact and rounding starts with the scales.
    acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot), _mm256_set1_ps(scales[g] * a.scales.data()[g]), acc);
  }
  return hsum(acc) * levels.scale;
}

// Computes features n0 to n0 + 3 together, so n0 + 4 must not exceed the row count. Codes and
// scales are reached by stride from row n0, which needs the rows to be contiguous: with 8 groups,
// feature 2 and group 3 use scales[19].
void tile4_code4_avx2(const QuantMatrix& w, int n0, const CodeLevels& levels, const QuantizedActivations& a,
                      float* y) {
  const __m256i table = level_table(levels.q8.data());
  const std::size_t row_bytes = w.row_bytes();
  const int groups = w.groups();
  const std::uint8_t* codes = w.row_codes(n0);
  const float* scales = w.row_scales(n0);
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  for (int g = 0; g < groups; ++g) {
    const std::int8_t* q = a.values.data() + g * kGroupSize;
    const float sx = a.scales.data()[g];
    for (int i = 0; i < 4; ++i) {
      const __m256i dot = group_code4(codes + i * row_bytes + g * 64, table, q);
      acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot), _mm256_set1_ps(scales[i * groups + g] * sx), acc[i]);
    }
  }
  for (int i = 0; i < 4; ++i) y[i] = hsum(acc[i]) * levels.scale;
}

// Each weight group is decoded once and then multiplied with that group of every activation row,
// which spreads the decoding cost over the rows.
void matrix_avx2(const QuantMatrix& w, const CodeLevels& levels, const QuantizedActivations& a, int n_begin,
                 int n_end, float* y) {
  const int rows = a.rows;
  thread_local std::vector<float> acc;
  acc.resize(rows);
  alignas(32) std::int8_t decoded[kGroupSize];
  for (int n = n_begin; n < n_end; ++n) {
    // The buffer is reused across features and calls on a thread, so old sums must be cleared
    // before each feature.
    std::fill(acc.begin(), acc.end(), 0.0f);
    const std::uint8_t* codes = w.row_codes(n);
    const float* scales = w.row_scales(n);
    for (int g = 0; g < a.groups; ++g) {
      decode_natural(codes + static_cast<std::size_t>(g) * w.group_bytes(), w.code, levels.q8.data(), decoded);
      for (int r = 0; r < rows; ++r) {
        // Activations are stored row by row: with 5 groups, row 2 and group 1 give index 11, whose
        // values start at 11 x kGroupSize.
        const std::size_t index = static_cast<std::size_t>(r) * a.groups + g;
        const std::int32_t dot = hsum(group_dot(decoded, a.values.data() + index * kGroupSize));
        acc[r] += static_cast<float>(dot) * (scales[g] * a.scales.data()[index]);
      }
    }
    for (int r = 0; r < rows; ++r) y[static_cast<std::size_t>(r) * w.rows + n] = acc[r] * levels.scale;
  }
}

}  // namespace quenta::detail
