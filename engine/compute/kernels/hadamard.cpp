#include "engine/compute/kernels/hadamard.hpp"

#include "engine/compute/kernels/paths.hpp"
#include "engine/compute/kernels/quantize_avx2.hpp"

namespace quenta {

void detail::hadamard_portable(float* v, int n) {
  // {1, 2, 3, 4} becomes {3, -1, 7, -1} after h = 1 and {10, -2, -4, 0} after h = 2.
  for (int h = 1; h < n; h <<= 1) {
    for (int s = 0; s < n; s += 2 * h) {
      for (int i = s; i < s + h; ++i) {
        const float a = v[i];
        const float b = v[i + h];
        v[i] = a + b;
        v[i + h] = a - b;
      }
    }
  }
}

void hadamard_block(float* values, int n, const CpuFeatures& features) {
  if (features.has_avx512 && n >= 16 && n % 16 == 0) {
    detail::hadamard_avx512(values, n);
  } else if (features.has_avx2 && n >= 8 && n % 8 == 0) {
    detail::hadamard_avx2(values, n);
  } else {
    detail::hadamard_portable(values, n);
  }
}

}  // namespace quenta
