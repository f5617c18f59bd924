#include <immintrin.h>

#include <cstddef>

#include "engine/compute/blocks/feed_forward.hpp"

// Every sum here is taken in the portable loops' order with separate
// multiplies and adds (the file is built without fused multiply-adds), so the
// results are the portable ones bit for bit.
namespace quenta::detail {

// One lane per expert: the eight weights of an input channel are one vector.
void router_logits_avx2(const FeedForwardRecord& r, const float* x, float* logits) {
  __m256 acc = _mm256_setzero_ps();
  for (std::int32_t j = 0; j < r.width; ++j)
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(x[j]),
                                           _mm256_loadu_ps(r.router + static_cast<std::size_t>(j) * 8)));
  _mm256_storeu_ps(logits, acc);
}

void mix_experts_avx2(const FeedForwardRecord& r, const float* p, float* mix) {
  __m256 weights[feed_forward_experts];
  for (int k = 0; k < feed_forward_experts; ++k) weights[k] = _mm256_set1_ps(p[k]);
  const __m256 one = _mm256_set1_ps(1.0f);
  std::int32_t ch = 0;
  for (; ch + 8 <= r.size; ch += 8) {
    __m256 sum = _mm256_setzero_ps();
    for (int k = 0; k < feed_forward_experts; ++k)
      sum = _mm256_add_ps(
          sum, _mm256_mul_ps(weights[k], _mm256_loadu_ps(r.experts + static_cast<std::size_t>(k) * r.size + ch)));
    _mm256_storeu_ps(mix + ch, _mm256_add_ps(one, sum));
  }
  for (; ch < r.size; ++ch) {
    float sum = 0.0f;
    for (int k = 0; k < feed_forward_experts; ++k) sum += p[k] * r.experts[static_cast<std::size_t>(k) * r.size + ch];
    mix[ch] = 1.0f + sum;
  }
}

void hidden_input_avx2(const FeedForwardRecord& r, const float* mix, const float* t, float* a) {
  std::int32_t ch = 0;
  for (; ch + 8 <= r.size; ch += 8) {
    const __m256 picked =
        _mm256_i32gather_ps(t, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.perm_up + ch)), 4);
    const __m256 scaled = _mm256_mul_ps(_mm256_loadu_ps(mix + ch), _mm256_loadu_ps(r.up_scale + ch));
    _mm256_storeu_ps(a + ch, _mm256_add_ps(_mm256_mul_ps(scaled, picked), _mm256_loadu_ps(r.up_bias + ch)));
  }
  for (; ch < r.size; ++ch) a[ch] = mix[ch] * r.up_scale[ch] * t[r.perm_up[ch]] + r.up_bias[ch];
}

void hidden_middle_avx2(const FeedForwardRecord& r, const float* t, float* y) {
  std::int32_t ch = 0;
  for (; ch + 8 <= r.size; ch += 8) {
    const __m256 picked =
        _mm256_i32gather_ps(t, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.perm_mid + ch)), 4);
    _mm256_storeu_ps(y + ch, _mm256_mul_ps(picked, _mm256_loadu_ps(r.mid_scale + ch)));
  }
  for (; ch < r.size; ++ch) y[ch] = t[r.perm_mid[ch]] * r.mid_scale[ch];
}

}  // namespace quenta::detail
