/*
 * Quantises floats to signed bytes sixteen at a time, either a whole vector or one rotated group
 * of 128. Both find the largest magnitude, derive the scale from it, divide, and round through
 * round_away, which also clamps to 127 either way. The group form keeps its data in eight
 * registers, then permutes the bytes into the requested layout with tables built at compile time
 * and derives sixteen lane biases from the permuted bytes.
 */
#include <immintrin.h>

#include "engine/compute/kernels/codes.hpp"
#include "engine/compute/kernels/hadamard_avx512.hpp"
#include "engine/compute/kernels/paths.hpp"

namespace quenta::detail {

// Rounds half away from zero like lroundf: truncate, then step away from zero
// when the dropped fraction is at least one half.
static inline __m512i round_away(__m512 v) {
  const __m512 t = _mm512_roundscale_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m512 fraction = _mm512_abs_ps(_mm512_sub_ps(v, t));
  const __mmask16 step = _mm512_cmp_ps_mask(fraction, _mm512_set1_ps(0.5f), _CMP_GE_OQ);
  // A 1 carrying the sign of v: -2.5 truncates to -2, drops 0.5, and so steps by -1 to -3.
  const __m512 one = _mm512_castsi512_ps(_mm512_or_si512(
      _mm512_castps_si512(_mm512_set1_ps(1.0f)),
      _mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(static_cast<int>(0x80000000u)))));
  const __m512 r = _mm512_mask_add_ps(t, step, t, one);
  // The value is already whole, so the truncating conversion loses nothing.
  return _mm512_cvttps_epi32(_mm512_min_ps(_mm512_max_ps(r, _mm512_set1_ps(-127.0f)),
                                           _mm512_set1_ps(127.0f)));
}

float quantize_vector_vnni(const float* x, int n, std::int8_t* out, std::int32_t* sum) {
  __m512 largest = _mm512_setzero_ps();
  int i = 0;
  for (; i + 16 <= n; i += 16) largest = _mm512_max_ps(largest, _mm512_abs_ps(_mm512_loadu_ps(x + i)));
  if (i < n) {
    // Three leftover elements give mask 0b111; the masked load reads nothing past x + n and puts
    // zeros in the other lanes, which cannot raise the maximum.
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
    largest = _mm512_max_ps(largest, _mm512_abs_ps(_mm512_maskz_loadu_ps(m, x + i)));
  }
  const float m = _mm512_reduce_max_ps(largest);
  const float scale = m > 0.0f ? m * kInv127 : 1.0f;
  const __m512 s = _mm512_set1_ps(scale);
  __m512i total = _mm512_setzero_si512();
  for (i = 0; i + 16 <= n; i += 16) {
    const __m512i q = round_away(_mm512_div_ps(_mm512_loadu_ps(x + i), s));
    total = _mm512_add_epi32(total, q);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm512_cvtsepi32_epi8(q));
  }
  if (i < n) {
    const __mmask16 mk = static_cast<__mmask16>((1u << (n - i)) - 1u);
    const __m512i q = round_away(_mm512_div_ps(_mm512_maskz_loadu_ps(mk, x + i), s));
    total = _mm512_add_epi32(total, _mm512_maskz_mov_epi32(mk, q));
    // The masked store leaves the bytes after out + n untouched.
    _mm_mask_storeu_epi8(out + i, mk, _mm512_cvtsepi32_epi8(q));
  }
  if (sum != nullptr) *sum = _mm512_reduce_add_epi32(total);
  return scale;
}

}  // namespace quenta::detail

namespace quenta::detail {
namespace {

// The inverse of position_of, in the form a byte permute needs: if element 5 belongs at position
// 2, index[2] is 5.
struct Gather {
  alignas(64) std::uint8_t index[kGroupSize];  // output position p takes element index[p]
};

constexpr Gather gather_for(RowLayout layout) {
  Gather g{};
  for (int e = 0; e < kGroupSize; ++e) g.index[position_of(layout, e)] = static_cast<std::uint8_t>(e);
  return g;
}

constexpr Gather kNatural = gather_for(RowLayout::natural);
constexpr Gather kPairs = gather_for(RowLayout::pairs);
constexpr Gather kQuads = gather_for(RowLayout::quads);

}  // namespace

// One group entirely in registers: the same butterflies, scaling, division
// and rounding as the portable path, so the values are identical.
float quantize_group_vnni(const float* x, int available, std::int8_t* out, std::int32_t* sum,
                          std::int32_t* lane_bias, RowLayout layout) {
  __m512 v[8];
  for (int i = 0; i < 8; ++i) {
    const int left = available - 16 * i;
    // With 20 inputs, register 0 loads in full, register 1 has left = 4 and mask 0xF, and the rest
    // get mask 0 and hold zeros. The two outer cases also keep the shift count between 1 and 15.
    const __mmask16 m = left >= 16 ? __mmask16(0xFFFF) : left <= 0 ? __mmask16(0) : static_cast<__mmask16>((1u << left) - 1u);
    v[i] = butterflies_in_register(_mm512_maskz_loadu_ps(m, x + 16 * i));
  }
  // h counts registers, so steps 1, 2 and 4 combine elements 16, 32 and 64 apart; pairs within a
  // register belong to the call above.
  for (int h = 1; h < 8; h <<= 1) {
    for (int s = 0; s < 8; s += 2 * h) {
      for (int i = s; i < s + h; ++i) {
        const __m512 a = v[i], b = v[i + h];
        v[i] = _mm512_add_ps(a, b);
        v[i + h] = _mm512_sub_ps(a, b);
      }
    }
  }
  __m512 largest = _mm512_setzero_ps();
  for (auto& r : v) {
    // The maximum is taken after this factor, so the scale describes the normalised values.
    r = _mm512_mul_ps(r, _mm512_set1_ps(kInvRootGroup));
    largest = _mm512_max_ps(largest, _mm512_abs_ps(r));
  }
  const float m = _mm512_reduce_max_ps(largest);
  const float scale = m > 0.0f ? m * kInv127 : 1.0f;
  const __m512 s = _mm512_set1_ps(scale);
  __m512i total = _mm512_setzero_si512();
  __m128i bytes[8];
  for (int i = 0; i < 8; ++i) {
    const __m512i q = round_away(_mm512_div_ps(v[i], s));
    total = _mm512_add_epi32(total, q);
    bytes[i] = _mm512_cvtsepi32_epi8(q);
  }
  // Puts a in the lowest 16 bytes and d in the highest, so lo holds elements 0 to 63 and hi 64 to
  // 127.
  const auto join = [](__m128i a, __m128i b, __m128i c, __m128i d) {
    const __m256i lo = _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
    const __m256i hi = _mm256_inserti128_si256(_mm256_castsi128_si256(c), d, 1);
    return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
  };
  const __m512i lo = join(bytes[0], bytes[1], bytes[2], bytes[3]);
  const __m512i hi = join(bytes[4], bytes[5], bytes[6], bytes[7]);
  const Gather& g = layout == RowLayout::pairs ? kPairs : layout == RowLayout::quads ? kQuads : kNatural;
  // Bit 6 of an index chooses the source: index 70 takes byte 6 of hi. The first 64 entries give
  // output positions 0 to 63, the next 64 the rest.
  const __m512i first = _mm512_permutex2var_epi8(lo, _mm512_load_si512(g.index), hi);
  const __m512i second = _mm512_permutex2var_epi8(lo, _mm512_load_si512(g.index + 64), hi);
  _mm512_storeu_si512(out, first);
  _mm512_storeu_si512(out + 64, second);
  // The dot product reads its first operand as unsigned, so 0x80 counts as 128. Lane k sums 128
  // times bytes 4k to 4k + 3 of both halves; if all eight are 10, that is 10240 and the stored
  // bias is -10240. The bytes must already be permuted, because the lanes follow output positions.
  const __m512i c128 = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i lanes = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), c128, first), c128, second);
  // This aligned store needs lane_bias on a 64-byte boundary, unlike out; sixteen biases fill
  // exactly 64 bytes, so consecutive groups keep the alignment.
  _mm512_store_si512(lane_bias, _mm512_sub_epi32(_mm512_setzero_si512(), lanes));
  if (sum != nullptr) *sum = _mm512_reduce_add_epi32(total);
  return scale;
}

}  // namespace quenta::detail
