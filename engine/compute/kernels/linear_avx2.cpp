#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "engine/compute/kernels/layout_avx2.hpp"
#include "engine/compute/kernels/linear_tiles.hpp"
#include "engine/compute/kernels/paths.hpp"

namespace quenta::detail {
namespace {

constexpr int kQuads = kGroupSize / 4;  // quads of elements in a group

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

// 3-bit codes, 32 elements (12 bytes) at a time: element e sits at bit 3e.
// The one or two bytes around it go into a 16-bit lane, a multiply by
// 2^(13 - shift) lifts its three bits to the top and a shift by 13 brings
// them down. The last 12 bytes of a group are read as bytes 32-47 (offset 4),
// so that no load passes the group's end.
struct Code3Tables {
  alignas(32) std::int8_t gather[4][2][32];  // per 32 elements, per 16 of them
  alignas(32) std::int16_t lift[2][16];
};

constexpr Code3Tables make_code3_tables() {
  Code3Tables t{};
  for (int c = 0; c < 4; ++c) {
    const int offset = c < 3 ? 0 : 4;
    for (int e = 0; e < 32; ++e) {
      const int byte = 3 * e / 8, shift = 3 * e % 8;
      const int half = e / 16, lane = e % 16;
      t.gather[c][half][2 * lane] = static_cast<std::int8_t>(byte + offset);
      t.gather[c][half][2 * lane + 1] = shift > 5 ? static_cast<std::int8_t>(byte + 1 + offset) : std::int8_t{-128};
      t.lift[half][lane] = static_cast<std::int16_t>(1 << (13 - shift));
    }
  }
  return t;
}

inline constexpr Code3Tables kCode3 = make_code3_tables();

// Codes 1 to 5 of a group as 8-bit levels in natural element order.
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
    // Entry v: the level of v & 3, or of v >> 2 when v & 3 is 0 (one lookup
    // in registers; bytes built one by one stall on their store).
    const __m256i by_bits = _mm256_setr_epi8(0, 1, 2, 3, 1, 1, 2, 3, 2, 1, 2, 3, 3, 1, 2, 3,
                                             0, 1, 2, 3, 1, 1, 2, 3, 2, 1, 2, 3, 3, 1, 2, 3);
    const __m256i two_bit_table = _mm256_shuffle_epi8(table, by_bits);
    for (int quarter = 0; quarter < 4; ++quarter) {
      const __m256i c = _mm256_broadcastq_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + 8 * quarter)));
      const __m256i copies = _mm256_shuffle_epi8(c, spread);
      const __m256i idx = _mm256_or_si256(_mm256_and_si256(copies, low_mask),
                                          _mm256_and_si256(_mm256_srli_epi32(copies, 4), high_mask));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * quarter), _mm256_shuffle_epi8(two_bit_table, idx));
    }
  } else if (code == 3) {
    for (int c = 0; c < 4; ++c) {
      const __m256i bytes =
          _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + (c < 3 ? 12 * c : 32))));
      __m256i part[2];
      for (int half = 0; half < 2; ++half) {
        const __m256i pairs =
            _mm256_shuffle_epi8(bytes, _mm256_load_si256(reinterpret_cast<const __m256i*>(kCode3.gather[c][half])));
        part[half] = _mm256_srli_epi16(
            _mm256_mullo_epi16(pairs, _mm256_load_si256(reinterpret_cast<const __m256i*>(kCode3.lift[half]))), 13);
      }
      const __m256i index = _mm256_permute4x64_epi64(_mm256_packus_epi16(part[0], part[1]), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * c), _mm256_shuffle_epi8(table, index));
    }
  } else {
    // One bit per element: byte k of each 4 spread over 8 bytes, each testing its bit.
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                            2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
    for (int c = 0; c < 4; ++c) {
      std::int32_t four;
      std::memcpy(&four, codes + 4 * c, 4);
      const __m256i bits = _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set1_epi32(four), spread), bit);
      const __m256i index = _mm256_and_si256(_mm256_cmpeq_epi8(bits, bit), _mm256_set1_epi8(1));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * c), _mm256_shuffle_epi8(table, index));
    }
  }
}

}  // namespace

float feature_avx2(const QuantMatrix& w, int n, const CodeLevels& levels, const QuantizedActivations& a,
                   RowLayout layout) {
  const std::uint8_t* codes = w.row_codes(n);
  const float* scales = w.row_scales(n);
  const __m256i table = level_table(levels.q8.data());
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
      alignas(32) std::int8_t natural[kGroupSize];
      decode_natural(group, w.code, levels.q8.data(), natural);
      for (int i = 0; i < 4; ++i)
        store_in_layout(_mm256_load_si256(reinterpret_cast<const __m256i*>(natural + 32 * i)), i, layout, decoded);
      dot = group_dot(decoded, q);
    }
    acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot), _mm256_set1_ps(scales[g] * a.scales.data()[g]), acc);
  }
  return hsum(acc) * levels.scale;
}

namespace {

// One tile of 4 features from n0 on. Per group, each 32 activations are
// loaded once for the 4 features, their magnitude the unsigned side of
// vpmaddubsw and their sign moved onto the weight. Each feature's float sum
// is added group by group in the portable kernel's order: exact integer dot
// times (weight scale x activation scale), added.
void tile4_code4(const QuantMatrix& w, int n0, const CodeLevels& levels, const QuantizedActivations& a, float* y) {
  const __m256i table = level_table(levels.q8.data());
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i ones = _mm256_set1_epi16(1);
  const std::size_t row_bytes = w.row_bytes();
  const int groups = w.groups();
  const std::uint8_t* codes = w.row_codes(n0);
  const float* scales = w.row_scales(n0);
  __m128 acc = _mm_setzero_ps();
  for (int g = 0; g < groups; ++g) {
    const std::int8_t* q = a.values.data() + g * kGroupSize;
    // The 4 rows are contiguous, and so is the next tile: fetch it ahead, a
    // quarter of a row per group.
    for (int i = 0; i < 4; ++i)
      _mm_prefetch(reinterpret_cast<const char*>(codes + 4 * row_bytes + g * 256 + i * 64), _MM_HINT_T0);
    // Pair order: positions 32c + j meet the low nibbles (c = 0, 1) or the
    // high nibbles (c = 2, 3) of code byte 32 (c mod 2) + j.
    __m256i magnitude[4], x[4];
    for (int c = 0; c < 4; ++c) {
      x[c] = _mm256_load_si256(reinterpret_cast<const __m256i*>(q + 32 * c));
      magnitude[c] = _mm256_abs_epi8(x[c]);
    }
    __m256i dot[4];
    for (int i = 0; i < 4; ++i) {
      const std::uint8_t* group = codes + i * row_bytes + g * 64;
      const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group));
      const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + 32));
      const __m256i weights[4] = {_mm256_shuffle_epi8(table, _mm256_and_si256(b0, nibble)),
                                  _mm256_shuffle_epi8(table, _mm256_and_si256(b1, nibble)),
                                  _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(b0, 4), nibble)),
                                  _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(b1, 4), nibble))};
      __m256i sum[4];
      for (int c = 0; c < 4; ++c)
        sum[c] = _mm256_madd_epi16(_mm256_maddubs_epi16(magnitude[c], _mm256_sign_epi8(weights[c], x[c])), ones);
      dot[i] = _mm256_add_epi32(_mm256_add_epi32(sum[0], sum[1]), _mm256_add_epi32(sum[2], sum[3]));
    }
    // The integer lanes summed exactly: feature i's group dot in lane i.
    const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(dot[0], dot[1]), _mm256_hadd_epi32(dot[2], dot[3]));
    const __m128i dots = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    const __m128 sw = _mm_setr_ps(scales[g], scales[groups + g], scales[2 * groups + g], scales[3 * groups + g]);
    // One rounding for the product and the sum, as in tile16_code4.
    acc = _mm_fmadd_ps(_mm_cvtepi32_ps(dots), _mm_mul_ps(sw, _mm_set1_ps(a.scales.data()[g])), acc);
  }
  _mm_storeu_ps(y, _mm_mul_ps(acc, _mm_set1_ps(levels.scale)));
}

}  // namespace

void tiles4_code4_avx2(const QuantMatrix& w, int n_begin, int n_end, const CodeLevels& levels,
                       const QuantizedActivations& a, float* y) {
  for (int n0 = n_begin; n0 < n_end; n0 += 4) tile4_code4(w, n0, levels, a, y + n0);
}

const SignedRow& signed_row_avx2(const QuantizedActivations& a) {
  thread_local SignedRow row;
  const int groups = a.groups;
  std::uint8_t* magnitudes = row.magnitudes.reserve(static_cast<std::size_t>(groups) * kGroupSize);
  std::int8_t* negative = row.negative.reserve(static_cast<std::size_t>(groups) * kGroupSize);
  std::int32_t* sums = row.negative_sums.reserve(groups);
  for (int g = 0; g < groups; ++g) {
    // The 4-bit single-row order holds element 2j at j and 2j + 1 at 64 + j.
    const std::int8_t* q = a.values.data() + static_cast<std::size_t>(g) * kGroupSize;
    __m256i total = _mm256_setzero_si256();
    for (int half = 0; half < 2; ++half) {
      const __m256i even = _mm256_load_si256(reinterpret_cast<const __m256i*>(q + 32 * half));
      const __m256i odd = _mm256_load_si256(reinterpret_cast<const __m256i*>(q + 64 + 32 * half));
      const __m256i a0 = _mm256_unpacklo_epi8(even, odd);  // elements 0-15 | 32-47 of this half
      const __m256i a1 = _mm256_unpackhi_epi8(even, odd);  // elements 16-31 | 48-63
      const __m256i natural[2] = {_mm256_permute2x128_si256(a0, a1, 0x20), _mm256_permute2x128_si256(a0, a1, 0x31)};
      for (int i = 0; i < 2; ++i) {
        const std::size_t at = static_cast<std::size_t>(g) * kGroupSize + 64 * half + 32 * i;
        const __m256i m = _mm256_abs_epi8(natural[i]);
        const __m256i neg = _mm256_cmpgt_epi8(_mm256_setzero_si256(), natural[i]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(magnitudes + at), m);
        _mm256_store_si256(reinterpret_cast<__m256i*>(negative + at), neg);
        total = _mm256_add_epi64(total, _mm256_sad_epu8(_mm256_and_si256(m, neg), _mm256_setzero_si256()));
      }
    }
    alignas(32) std::int64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total);
    sums[g] = static_cast<std::int32_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
  }
  return row;
}

namespace {

// One block of 16 features from the load-time tiles against the single row.
// Per quad of elements one load of the 16 features' codes, two lookups, and
// the row's 4 magnitudes and 4 sign masks broadcast once for both halves. The
// row, not the level, carries the sign: a level meets a negative value as its
// ones' complement (vpxor with the row's mask, one operation on any vector
// pipe, where vpsignb shares the multipliers' pipes), and |x| (-w - 1) =
// w x - |x|, so each group's sums start from the magnitudes of the row's
// negative values; the products lie within 127 x 128, so no pair sum
// saturates. The sums are exact, and the float steps per group those of
// tile4_code4, so the results are its results bit for bit.
void tile16_code4(const QuantMatrix& w, int n0, int count, const CodeLevels& levels, const SignedRow& row,
                  const float* sx, float* y) {
  const __m256i table = level_table(levels.q8.data());
  const __m256i nibble = _mm256_set1_epi8(0x0F), ones = _mm256_set1_epi16(1);
  const int groups = w.groups();
  const std::uint8_t* tiles = w.tiles + static_cast<std::size_t>(n0 / kTileBlock) * groups * kTileGroupBytes;
  const float* scales = tile_scales(w, n0, 0);
  __m256 sum0 = _mm256_setzero_ps(), sum1 = _mm256_setzero_ps();
  for (int g = 0; g < groups; ++g) {
    const std::uint8_t* tile = tiles + static_cast<std::size_t>(g) * kTileGroupBytes;
    _mm_prefetch(reinterpret_cast<const char*>(tile + 2 * kTileGroupBytes), _MM_HINT_T0);
    const std::uint8_t* magnitudes = row.magnitudes.data() + static_cast<std::size_t>(g) * kGroupSize;
    const std::int8_t* negative = row.negative.data() + static_cast<std::size_t>(g) * kGroupSize;
    __m256i acc0 = _mm256_set1_epi32(row.negative_sums.data()[g]), acc1 = acc0;
#pragma GCC unroll 4
    for (int j = 0; j < kQuads; ++j) {
      const __m256i both = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tile + 32 * j));
      const __m256i w0 = _mm256_shuffle_epi8(table, _mm256_and_si256(both, nibble));
      const __m256i w1 = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(both, 4), nibble));
      std::int32_t m4, s4;
      std::memcpy(&m4, magnitudes + 4 * j, 4);
      std::memcpy(&s4, negative + 4 * j, 4);
      const __m256i m = _mm256_set1_epi32(m4), sign = _mm256_set1_epi32(s4);
      acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_maddubs_epi16(m, _mm256_xor_si256(w0, sign)), ones));
      acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_maddubs_epi16(m, _mm256_xor_si256(w1, sign)), ones));
    }
    const __m256 s = _mm256_set1_ps(sx[g]);
    const float* sw = scales + static_cast<std::size_t>(g) * kTileBlock;
    sum0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc0), _mm256_mul_ps(_mm256_loadu_ps(sw), s), sum0);
    sum1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc1), _mm256_mul_ps(_mm256_loadu_ps(sw + 8), s), sum1);
  }
  const __m256 scale = _mm256_set1_ps(levels.scale);
  if (count == kTileBlock) {
    _mm256_storeu_ps(y, _mm256_mul_ps(sum0, scale));
    _mm256_storeu_ps(y + 8, _mm256_mul_ps(sum1, scale));
    return;
  }
  alignas(32) float out[kTileBlock];
  _mm256_store_ps(out, _mm256_mul_ps(sum0, scale));
  _mm256_store_ps(out + 8, _mm256_mul_ps(sum1, scale));
  std::copy_n(out, count, y);
}

}  // namespace

void tiles16_code4_avx2(const QuantMatrix& w, int n_begin, int n_end, const CodeLevels& levels,
                        const SignedRow& row, const QuantizedActivations& a, float* y) {
  for (int n0 = n_begin; n0 < n_end; n0 += kTileBlock)
    tile16_code4(w, n0, std::min(kTileBlock, n_end - n0), levels, row, a.scales.data(), y + n0);
}

namespace {

// The multi-row kernel works on blocks of 16 output features: per group, the
// 16 features' decoded levels are laid out as a panel in which each 32-byte
// vector holds 4 consecutive elements of 8 features. One broadcast of 4
// activation bytes then meets 8 features at once, the integer sums land in
// one lane per feature (no horizontal sums), and every panel vector is reused
// by all rows.
constexpr int kBlock = 16;

// The row kernel takes the levels apart: their magnitudes are the unsigned
// side of vpmaddubsw, and the activations carry the signs. With many rows the
// activations meet a negative level as their ones' complement (x XOR 0xFF =
// -x - 1, an operation cheaper than vpsignb): |w| (-x - 1) = w x - |w|, so
// the products lie within 127 x 128 (no pair sum saturates) and each
// feature's group sum is its exact dot less the magnitudes of its negative
// levels, which its chains start from. With a few rows, summing those
// magnitudes would cost the panel more than it saves, and vpsignb moves the
// level's sign onto the activations instead.
struct Panel {
  // Per quad of elements, features 0-7 and 8-15: the level magnitudes, and
  // 0xFF where the level is negative (complement) or the levels themselves.
  alignas(32) std::int8_t magnitudes[kQuads][2][32];
  alignas(32) std::int8_t signs[kQuads][2][32];
  alignas(32) std::int32_t starts[kBlock];  // complement: per feature the magnitudes of its negative levels
  alignas(32) float scales[kBlock];
};

// One vector of levels (features 0-7 or 8-15 of one quad) into the panel.
template <bool kComplement>
inline void put_levels(Panel& panel, int quad, int half, __m256i levels) {
  if constexpr (!kComplement) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(panel.signs[quad][half]), levels);
    return;
  }
  _mm256_store_si256(reinterpret_cast<__m256i*>(panel.magnitudes[quad][half]), _mm256_abs_epi8(levels));
  _mm256_store_si256(reinterpret_cast<__m256i*>(panel.signs[quad][half]),
                     _mm256_cmpgt_epi8(_mm256_setzero_si256(), levels));
}

// The chain starts of a complement panel whose levels are in place.
template <bool kComplement>
inline void finish_panel(Panel& panel) {
  if constexpr (kComplement) {
    for (int half = 0; half < 2; ++half) {
      // Pair sums of at most 2 x 127, 32 quads of them: within 16 bits.
      __m256i sums = _mm256_setzero_si256();
      for (int j = 0; j < kQuads; ++j) {
        const __m256i m = _mm256_load_si256(reinterpret_cast<const __m256i*>(panel.magnitudes[j][half]));
        const __m256i negative = _mm256_load_si256(reinterpret_cast<const __m256i*>(panel.signs[j][half]));
        sums = _mm256_add_epi16(sums, _mm256_maddubs_epi16(_mm256_and_si256(m, negative), _mm256_set1_epi8(1)));
      }
      _mm256_store_si256(reinterpret_cast<__m256i*>(panel.starts + 8 * half),
                         _mm256_madd_epi16(sums, _mm256_set1_epi16(1)));
    }
  }
}

// 8 vectors of 8 dwords, row f holding feature f, turned so that vector j
// holds dword j of the 8 features.
inline void transpose8(__m256i r[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// 8 vectors of 16 words, row f holding feature f, turned within each 128-bit
// lane so that vector j holds word j (low lane) and word 8 + j (high lane) of
// the 8 features.
inline void transpose8_words(__m256i r[8]) {
  const __m256i t0 = _mm256_unpacklo_epi16(r[0], r[1]), t1 = _mm256_unpackhi_epi16(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi16(r[2], r[3]), t3 = _mm256_unpackhi_epi16(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi16(r[4], r[5]), t5 = _mm256_unpackhi_epi16(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi16(r[6], r[7]), t7 = _mm256_unpackhi_epi16(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi32(t0, t2), u1 = _mm256_unpackhi_epi32(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi32(t1, t3), u3 = _mm256_unpackhi_epi32(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi32(t4, t6), u5 = _mm256_unpackhi_epi32(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi32(t5, t7), u7 = _mm256_unpackhi_epi32(t5, t7);
  r[0] = _mm256_unpacklo_epi64(u0, u4);
  r[1] = _mm256_unpackhi_epi64(u0, u4);
  r[2] = _mm256_unpacklo_epi64(u1, u5);
  r[3] = _mm256_unpackhi_epi64(u1, u5);
  r[4] = _mm256_unpacklo_epi64(u2, u6);
  r[5] = _mm256_unpackhi_epi64(u2, u6);
  r[6] = _mm256_unpacklo_epi64(u3, u7);
  r[7] = _mm256_unpackhi_epi64(u3, u7);
}

// The 4-bit code indices of group g of features [n0, n0 + count) in panel
// order: the 2 code bytes of a quad of elements are one word, so a word
// transpose of 8 features' groups gives each quad's 8 features side by side,
// and the nibbles are then spread in element order. emit(quad, half, indices)
// receives the 32 indices of features 8 half ... 8 half + 7 (half 0 first for
// every quad); missing features read as code 0.
template <class Emit>
inline void code4_quads(const QuantMatrix& w, int n0, int count, int g, Emit&& emit) {
  static constexpr std::uint8_t kNoCodes[64] = {};
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  for (int half = 0; half < 2; ++half) {
    for (int part = 0; part < 2; ++part) {  // quads 0-15, 16-31
      __m256i r[8];
      for (int f = 0; f < 8; ++f) {
        const int n = 8 * half + f;
        const std::uint8_t* codes =
            n < count ? w.row_codes(n0 + n) + static_cast<std::size_t>(g) * 64 + 32 * part : kNoCodes;
        r[f] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes));
        // The 16 rows are 16 streams, too many for the hardware prefetcher.
        if (n < count) _mm_prefetch(reinterpret_cast<const char*>(codes) + 4 * 64, _MM_HINT_T0);
      }
      transpose8_words(r);
      for (int j = 0; j < 8; ++j) {
        const __m256i lo = _mm256_and_si256(r[j], nibble);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(r[j], 4), nibble);
        const __m256i first = _mm256_unpacklo_epi8(lo, hi);  // features 0-3 of quads j | 8 + j
        const __m256i second = _mm256_unpackhi_epi8(lo, hi);  // features 4-7
        emit(16 * part + j, half, _mm256_permute2x128_si256(first, second, 0x20));
        emit(16 * part + j + 8, half, _mm256_permute2x128_si256(first, second, 0x31));
      }
    }
  }
}

inline void fill_scales(const QuantMatrix& w, int n0, int count, int g, Panel& panel) {
  for (int f = 0; f < kBlock; ++f) panel.scales[f] = f < count ? w.row_scales(n0 + f)[g] : 0.0f;
}

template <bool kComplement>
void fill_panel_code4(const QuantMatrix& w, const CodeLevels& levels, int n0, int count, int g, Panel& panel) {
  const __m256i table = level_table(levels.q8.data());
  code4_quads(w, n0, count, g, [&](int quad, int half, __m256i indices) {
    put_levels<kComplement>(panel, quad, half, _mm256_shuffle_epi8(table, indices));
  });
  finish_panel<kComplement>(panel);
  fill_scales(w, n0, count, g, panel);
}

// From the load-time tiles (tile_codes_avx2): one load and two lookups a quad.
template <bool kComplement>
void fill_panel_tiled(const QuantMatrix& w, const CodeLevels& levels, int n0, int count, int g, Panel& panel) {
  const __m256i table = level_table(levels.q8.data());
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const std::uint8_t* tile = w.tiles + (static_cast<std::size_t>(n0 / kBlock) * w.groups() + g) * kTileGroupBytes;
  for (int j = 0; j < kQuads; ++j) {
    const __m256i both = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tile + 32 * j));
    put_levels<kComplement>(panel, j, 0, _mm256_shuffle_epi8(table, _mm256_and_si256(both, nibble)));
    put_levels<kComplement>(panel, j, 1,
                            _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(both, 4), nibble)));
  }
  finish_panel<kComplement>(panel);
  fill_scales(w, n0, count, g, panel);
}

// Group g of features [n0, n0 + count) (count <= 16; missing features get
// level 0 and scale 0) into the panel.
template <bool kComplement>
void fill_panel(const QuantMatrix& w, const CodeLevels& levels, int n0, int count, int g, Panel& panel) {
  if (code_bits(w.code) == 4) {
    if (w.tiles != nullptr && n0 % kBlock == 0) {
      fill_panel_tiled<kComplement>(w, levels, n0, count, g, panel);
    } else {
      fill_panel_code4<kComplement>(w, levels, n0, count, g, panel);
    }
    return;
  }
  alignas(32) std::int8_t natural[kBlock][kGroupSize];
  for (int f = 0; f < kBlock; ++f) {
    if (f < count) {
      const std::uint8_t* codes = w.row_codes(n0 + f) + static_cast<std::size_t>(g) * w.group_bytes();
      decode_natural(codes, w.code, levels.q8.data(), natural[f]);
      panel.scales[f] = w.row_scales(n0 + f)[g];
    } else {
      std::memset(natural[f], 0, kGroupSize);
      panel.scales[f] = 0.0f;
    }
  }
  for (int half = 0; half < 2; ++half) {
    for (int d = 0; d < kQuads; d += 8) {
      __m256i r[8];
      for (int f = 0; f < 8; ++f)
        r[f] = _mm256_load_si256(reinterpret_cast<const __m256i*>(natural[8 * half + f] + 4 * d));
      transpose8(r);
      for (int j = 0; j < 8; ++j) put_levels<kComplement>(panel, d + j, half, r[j]);
    }
  }
  finish_panel<kComplement>(panel);
}

// kRows rows of one row-panel cell (x: their first row's 4 bytes of quad 0,
// the next row 4 bytes on, the next quad 64 bytes on; sx: their scales)
// against kHalves halves of the feature panel from half `first` on (8
// features each); adds each row's float results for the group into sums (row
// i at sums + i * stride, 8 per half). Per quad: the magnitudes and the signs
// for all rows, then per row a broadcast of its 4 activations, the signs put
// on them, and the exact 8-bit products (see Panel).
template <bool kComplement, int kHalves, int kRows>
void rows_against_panel(const Panel& panel, int first, const std::int8_t* x, const float* sx, float* sums,
                        int stride) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc[kRows][kHalves];
  for (int h = 0; h < kHalves; ++h) {
    const __m256i start =
        kComplement ? _mm256_load_si256(reinterpret_cast<const __m256i*>(panel.starts + 8 * (first + h)))
                    : _mm256_setzero_si256();
    for (int i = 0; i < kRows; ++i) acc[i][h] = start;
  }
  for (int j = 0; j < kQuads; ++j) {
    __m256i m[kHalves], signs[kHalves];
    for (int h = 0; h < kHalves; ++h) {
      signs[h] = _mm256_load_si256(reinterpret_cast<const __m256i*>(panel.signs[j][first + h]));
      m[h] = kComplement ? _mm256_load_si256(reinterpret_cast<const __m256i*>(panel.magnitudes[j][first + h]))
                         : _mm256_abs_epi8(signs[h]);
    }
    for (int i = 0; i < kRows; ++i) {
      std::int32_t four;
      std::memcpy(&four, x + 64 * j + 4 * i, 4);
      const __m256i broadcast = _mm256_set1_epi32(four);
      for (int h = 0; h < kHalves; ++h) {
        const __m256i xv =
            kComplement ? _mm256_xor_si256(broadcast, signs[h]) : _mm256_sign_epi8(broadcast, signs[h]);
        acc[i][h] = _mm256_add_epi32(acc[i][h], _mm256_madd_epi16(_mm256_maddubs_epi16(m[h], xv), ones));
      }
    }
    // Each of the 8 chains in a register at the end of the step: without
    // this, g++ 12 keeps copies of some of them on the stack, three stores a
    // step. (The few-row form runs faster as g++ leaves it.)
    if constexpr (kComplement) {
      for (int i = 0; i < kRows; ++i)
        for (int h = 0; h < kHalves; ++h) __asm__("" : "+x"(acc[i][h]));
    }
  }
  for (int h = 0; h < kHalves; ++h) {
    const __m256 sw = _mm256_load_ps(panel.scales + 8 * (first + h));
    for (int i = 0; i < kRows; ++i) {
      float* out = sums + static_cast<std::ptrdiff_t>(i) * stride + 8 * h;
      _mm256_storeu_ps(out, _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[i][h]), _mm256_mul_ps(sw, _mm256_set1_ps(sx[i])),
                                            _mm256_loadu_ps(out)));
    }
  }
}

using RowsAgainstPanel = void (*)(const Panel&, int, const std::int8_t*, const float*, float*, int);
template <bool kComplement, int kHalves, int... kRows>
constexpr std::array<RowsAgainstPanel, sizeof...(kRows)> row_kernels(std::integer_sequence<int, kRows...>) {
  return {rows_against_panel<kComplement, kHalves, kRows + 1>...};
}
// By run size - 1. Up to 8 rows: runs of at most 4 meet both halves of a
// panel at once, with signs; more rows: runs of at most 8 meet one half, with
// complements.
constexpr int kFewRun = 4, kManyRun = 8;
constexpr auto kFewRowKernels = row_kernels<false, 2>(std::make_integer_sequence<int, kFewRun>{});
constexpr auto kManyRowKernels = row_kernels<true, 1>(std::make_integer_sequence<int, kManyRun>{});

// A few rows straight from the load-time tiles, without a panel: per quad of
// elements one load of the 16 features' codes, each half's 8 features
// decoded in registers and met by every row's broadcast activations. The
// integer sums and the float steps per group are those of the panel kernel,
// so the results are the same bit for bit.
template <int kRows>
void few_rows_tiled(const QuantMatrix& w, const CodeLevels& levels, const QuantizedActivations& a, int n0, int count,
                    float* y) {
  const __m256i table = level_table(levels.q8.data());
  // The magnitudes by a lookup of their own: vpabsb would share the
  // multipliers' pipes.
  const __m256i magnitude_table = _mm256_abs_epi8(table);
  const __m256i nibble = _mm256_set1_epi8(0x0F), ones = _mm256_set1_epi16(1);
  const int groups = a.groups;
  const std::uint8_t* tiles = w.tiles + static_cast<std::size_t>(n0 / kBlock) * groups * kTileGroupBytes;
  const float* tile_scale = tile_scales(w, n0, 0);
  __m256 sums[kRows][2];
  for (int r = 0; r < kRows; ++r) sums[r][0] = sums[r][1] = _mm256_setzero_ps();
  for (int g = 0; g < groups; ++g) {
    const std::uint8_t* tile = tiles + static_cast<std::size_t>(g) * kTileGroupBytes;
    const std::int8_t* q[kRows];
    for (int r = 0; r < kRows; ++r) q[r] = a.values.data() + (static_cast<std::size_t>(r) * groups + g) * kGroupSize;
    const float* scales = tile_scale + static_cast<std::size_t>(g) * kBlock;  // 0 beyond the matrix's features
    _mm_prefetch(reinterpret_cast<const char*>(tile + 2 * kTileGroupBytes), _MM_HINT_T0);
    for (int half = 0; half < 2; ++half) {
      __m256i acc[kRows];
      for (int r = 0; r < kRows; ++r) acc[r] = _mm256_setzero_si256();
      for (int j = 0; j < kQuads; ++j) {
        const __m256i both = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tile + 32 * j));
        const __m256i codes = _mm256_and_si256(half == 0 ? both : _mm256_srli_epi16(both, 4), nibble);
        const __m256i wv = _mm256_shuffle_epi8(table, codes);
        const __m256i m = _mm256_shuffle_epi8(magnitude_table, codes);
        for (int r = 0; r < kRows; ++r) {
          std::int32_t four;
          std::memcpy(&four, q[r] + 4 * j, 4);
          const __m256i x = _mm256_set1_epi32(four);
          acc[r] = _mm256_add_epi32(acc[r], _mm256_madd_epi16(_mm256_maddubs_epi16(m, _mm256_sign_epi8(x, wv)), ones));
        }
      }
      const __m256 sw = _mm256_loadu_ps(scales + 8 * half);
      for (int r = 0; r < kRows; ++r) {
        const __m256 sx = _mm256_set1_ps(a.scales.data()[static_cast<std::size_t>(r) * groups + g]);
        sums[r][half] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[r]), _mm256_mul_ps(sw, sx), sums[r][half]);
      }
    }
  }
  for (int r = 0; r < kRows; ++r) {
    alignas(32) float out[kBlock];
    _mm256_store_ps(out, sums[r][0]);
    _mm256_store_ps(out + 8, sums[r][1]);
    for (int f = 0; f < count; ++f) y[static_cast<std::size_t>(r) * w.rows + n0 + f] = out[f] * levels.scale;
  }
}

using FewRows = void (*)(const QuantMatrix&, const CodeLevels&, const QuantizedActivations&, int, int, float*);
constexpr FewRows kFewRowsTiled[] = {few_rows_tiled<1>, few_rows_tiled<2>, few_rows_tiled<3>, few_rows_tiled<4>,
                                     few_rows_tiled<5>, few_rows_tiled<6>, few_rows_tiled<7>, few_rows_tiled<8>};

}  // namespace

void matrix_few_rows_avx2(const QuantMatrix& w, const CodeLevels& levels, const QuantizedActivations& a,
                          int n_begin, int n_end, float* y) {
  for (int n0 = n_begin; n0 < n_end; n0 += kBlock)
    kFewRowsTiled[a.rows - 1](w, levels, a, n0, std::min(kBlock, n_end - n0), y);
}

void matrix_avx2(const QuantMatrix& w, const CodeLevels& levels, const RowPanel& rows, int n_begin, int n_end,
                 float* y) {
  // Each 16-row block of the row panel in runs, as even as possible (9 rows
  // run as 5 + 4, 5 rows as 3 + 2). Each run meets the panels of up to 64
  // features, its activations of a group (the 2 KB of its row-panel cell)
  // staying in L1 while they meet all of them, and every activation fetched
  // from L2 serving 64 features.
  constexpr int kPanels = 4, kChunk = kPanels * kBlock;
  constexpr int kRowBlock = 16, kCellBytes = kQuads * 4 * kRowBlock;
  const int groups = rows.groups;
  const bool complement = rows.rows > kManyRun;
  const int max_run = complement ? kManyRun : kFewRun;
  const RowsAgainstPanel* kernels = complement ? kManyRowKernels.data() : kFewRowKernels.data();
  const auto fill = complement ? fill_panel<true> : fill_panel<false>;
  thread_local std::vector<float> sums;
  sums.resize(static_cast<std::size_t>(rows.rows) * kChunk);
  Panel panels[kPanels];
  for (int c0 = n_begin; c0 < n_end; c0 += kChunk) {
    const int chunk = std::min(kChunk, n_end - c0);
    const int used = (chunk + kBlock - 1) / kBlock;
    std::fill(sums.begin(), sums.end(), 0.0f);
    for (int g = 0; g < groups; ++g) {
      for (int p = 0; p < used; ++p)
        fill(w, levels, c0 + p * kBlock, std::min(kBlock, chunk - p * kBlock), g, panels[p]);
      for (int rb = 0; rb < rows.row_blocks(); ++rb) {
        const std::size_t cell = static_cast<std::size_t>(rb) * groups + g;
        const std::int8_t* x = reinterpret_cast<const std::int8_t*>(rows.values.data()) + cell * kCellBytes;
        const float* sx = rows.scales.data() + cell * kRowBlock;
        const int in_block = std::min(kRowBlock, rows.rows - rb * kRowBlock);
        const int runs = (in_block + max_run - 1) / max_run;
        for (int run = 0, i0 = 0; run < runs; ++run) {
          const int size = in_block / runs + (run < in_block % runs ? 1 : 0);
          float* run_sums = sums.data() + static_cast<std::size_t>(rb * kRowBlock + i0) * kChunk;
          for (int p = 0; p < used; ++p) {
            // Both halves at once, or each half that holds features.
            for (int half = 0; half < 2 && (half == 0 || complement) && 8 * half < chunk - p * kBlock; ++half)
              kernels[size - 1](panels[p], half, x + 4 * i0, sx + i0, run_sums + p * kBlock + 8 * half, kChunk);
          }
          i0 += size;
        }
      }
    }
    for (int r = 0; r < rows.rows; ++r) {
      const float* row_sums = sums.data() + static_cast<std::size_t>(r) * kChunk;
      float* out = y + static_cast<std::size_t>(r) * w.rows + c0;
      for (int f = 0; f < chunk; ++f) out[f] = row_sums[f] * levels.scale;
    }
  }
}

void tile_codes_avx2(const QuantMatrix& w, std::uint8_t* out) {
  const int groups = w.groups();
  for (int n0 = 0; n0 < w.rows; n0 += kBlock) {
    const int count = std::min(kBlock, w.rows - n0);
    for (int g = 0; g < groups; ++g) {
      std::uint8_t* tile = out + (static_cast<std::size_t>(n0 / kBlock) * groups + g) * kTileGroupBytes;
      alignas(32) std::uint8_t low[kQuads][32];
      code4_quads(w, n0, count, g, [&](int quad, int half, __m256i indices) {
        if (half == 0) {
          _mm256_store_si256(reinterpret_cast<__m256i*>(low[quad]), indices);
        } else {
          const __m256i first = _mm256_load_si256(reinterpret_cast<const __m256i*>(low[quad]));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(tile + 32 * quad),
                              _mm256_or_si256(first, _mm256_slli_epi16(indices, 4)));
        }
      });
    }
  }
}

}  // namespace quenta::detail
