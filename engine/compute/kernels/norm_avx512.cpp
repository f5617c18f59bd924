#include <immintrin.h>

#include "engine/compute/kernels/half.hpp"
#include "engine/compute/kernels/paths.hpp"

namespace quenta::detail {

void rms_norm_avx512(const float* x, const std::uint16_t* weight, float* y, int n) {
  __m512 lanes = _mm512_setzero_ps();
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 v = _mm512_loadu_ps(x + i);
    lanes = _mm512_fmadd_ps(v, v, lanes);
  }
  float sum = _mm512_reduce_add_ps(lanes);
  // With n = 20, the vector loop covers 16 elements and this one the last 4.
  for (; i < n; ++i) sum += x[i] * x[i];
  const float inv_scalar = inverse_rms(sum, n);
  const __m512 inv = _mm512_set1_ps(inv_scalar);
  const __m512 one = _mm512_set1_ps(1.0f);
  // Writing starts only after the sum is final, so y may be x.
  for (i = 0; i + 16 <= n; i += 16) {
    __m512 v = _mm512_mul_ps(_mm512_loadu_ps(x + i), inv);
    if (weight != nullptr) {
      // Sixteen binary16 weights fill 256 bits and widen to sixteen floats.
      const __m512 w = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(weight + i)));
      v = _mm512_mul_ps(v, _mm512_add_ps(one, w));
    }
    _mm512_storeu_ps(y + i, v);
  }
  for (; i < n; ++i) y[i] = x[i] * inv_scalar * (weight != nullptr ? 1.0f + half_to_float(weight[i]) : 1.0f);
}

}  // namespace quenta::detail
