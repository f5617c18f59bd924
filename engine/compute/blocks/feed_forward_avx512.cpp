#include <immintrin.h>

#include <cstddef>

#include "engine/compute/blocks/feed_forward.hpp"

namespace quenta::detail {

// The router read from its binary16 form, widened on the fly (the same
// values as the float form): two input channels (16 weights) per step.
void router_logits_half(const FeedForwardRecord& r, const float* x, float* logits) {
  __m512 acc = _mm512_setzero_ps();  // lanes 0-7: even channels, 8-15: odd ones
  std::int32_t j = 0;
  for (; j + 2 <= r.width; j += 2) {
    const __m512 w = _mm512_cvtph_ps(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.router_half + static_cast<std::size_t>(j) * 8)));
    const __m512 xs = _mm512_insertf32x8(_mm512_set1_ps(x[j]), _mm256_set1_ps(x[j + 1]), 1);
    acc = _mm512_fmadd_ps(xs, w, acc);
  }
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, acc);
  for (int k = 0; k < feed_forward_experts; ++k) logits[k] = lanes[k] + lanes[8 + k];
  if (j < r.width) {
    const __m256 w = _mm256_cvtph_ps(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.router_half + static_cast<std::size_t>(j) * 8)));
    alignas(32) float tail[8];
    _mm256_store_ps(tail, w);
    for (int k = 0; k < feed_forward_experts; ++k) logits[k] += x[j] * tail[k];
  }
}

// mix = 1 + sum_k p_k experts[k], the experts widened from binary16, 16
// channels at a time (S a multiple of 16).
void mix_experts_half(const FeedForwardRecord& r, const float* p, float* mix) {
  __m512 weights[feed_forward_experts];
  for (int k = 0; k < feed_forward_experts; ++k) weights[k] = _mm512_set1_ps(p[k]);
  const __m512 one = _mm512_set1_ps(1.0f);
  for (std::int32_t ch = 0; ch < r.size; ch += 16) {
    __m512 sum = _mm512_setzero_ps();
    for (int k = 0; k < feed_forward_experts; ++k) {
      const __m512 e = _mm512_cvtph_ps(_mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(r.experts_half + static_cast<std::size_t>(k) * r.size + ch)));
      sum = _mm512_fmadd_ps(weights[k], e, sum);
    }
    _mm512_storeu_ps(mix + ch, _mm512_add_ps(one, sum));
  }
}

}  // namespace quenta::detail
