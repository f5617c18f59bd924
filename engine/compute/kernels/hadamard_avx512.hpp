#pragma once

#include <immintrin.h>

// Only for files compiled with AVX-512.
namespace quenta::detail {

// The four butterfly stages inside one register (spans 1, 2, 4, 8): lanes
// whose span bit is clear get a + b, the others a - b, a being the lower lane.
inline __m512 butterflies_in_register(__m512 v) {
  __m512 s = _mm512_permute_ps(v, 0xB1);
  v = _mm512_mask_sub_ps(_mm512_add_ps(v, s), 0xAAAA, s, v);
  s = _mm512_permute_ps(v, 0x4E);
  v = _mm512_mask_sub_ps(_mm512_add_ps(v, s), 0xCCCC, s, v);
  s = _mm512_shuffle_f32x4(v, v, 0xB1);
  v = _mm512_mask_sub_ps(_mm512_add_ps(v, s), 0xF0F0, s, v);
  s = _mm512_shuffle_f32x4(v, v, 0x4E);
  return _mm512_mask_sub_ps(_mm512_add_ps(v, s), 0xFF00, s, v);
}

}  // namespace quenta::detail
