/*
 * Picks the AVX2 or the portable dot product by processor flag; for inputs within [-127, 127] both
 * give the same exact 32-bit sum.
 */
#include "engine/compute/kernels/dot.hpp"

#include "engine/compute/kernels/paths.hpp"

namespace quenta {

std::int32_t detail::dot_i8_portable(const std::int8_t* a, const std::int8_t* b, int n) {
  std::int32_t sum = 0;
  for (int i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

std::int32_t dot_i8(const std::int8_t* a, const std::int8_t* b, int n, const CpuFeatures& features) {
  if (features.has_avx2) return detail::dot_i8_avx2(a, b, n);
  return detail::dot_i8_portable(a, b, n);
}

}  // namespace quenta
