#include <immintrin.h>

#include "engine/compute/kernels/codes.hpp"
#include "engine/compute/kernels/paths.hpp"

namespace quenta::detail {

// Rounds half away from zero like lroundf: truncate, then step away from zero
// when the dropped fraction is at least one half.
static inline __m512i round_away(__m512 v) {
  const __m512 t = _mm512_roundscale_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m512 fraction = _mm512_abs_ps(_mm512_sub_ps(v, t));
  const __mmask16 step = _mm512_cmp_ps_mask(fraction, _mm512_set1_ps(0.5f), _CMP_GE_OQ);
  const __m512 one = _mm512_castsi512_ps(_mm512_or_si512(
      _mm512_castps_si512(_mm512_set1_ps(1.0f)),
      _mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(static_cast<int>(0x80000000u)))));
  const __m512 r = _mm512_mask_add_ps(t, step, t, one);
  return _mm512_cvttps_epi32(_mm512_min_ps(_mm512_max_ps(r, _mm512_set1_ps(-127.0f)),
                                           _mm512_set1_ps(127.0f)));
}

float quantize_vector_vnni(const float* x, int n, std::int8_t* out, std::int32_t* sum) {
  __m512 largest = _mm512_setzero_ps();
  int i = 0;
  for (; i + 16 <= n; i += 16) largest = _mm512_max_ps(largest, _mm512_abs_ps(_mm512_loadu_ps(x + i)));
  if (i < n) {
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
    _mm_mask_storeu_epi8(out + i, mk, _mm512_cvtsepi32_epi8(q));
  }
  if (sum != nullptr) *sum = _mm512_reduce_add_epi32(total);
  return scale;
}

}  // namespace quenta::detail
