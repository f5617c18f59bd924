#include "engine/compute/blocks/feed_forward.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/compute/kernels/activation.hpp"
#include "engine/compute/kernels/kron.hpp"

namespace quenta {
namespace {

// Thread-local rows of one feed-forward call, grown to the largest S seen.
struct FeedForwardScratch {
  std::vector<float> mix, y, t, a;
  float* grow(std::vector<float>& row, std::size_t n) {
    if (row.size() < n) row.resize(n);
    return row.data();
  }
};

// p = softmax(logits) over the eight experts, the largest logit taken off first.
void expert_weights(const float* logits, float* p) {
  const float largest = *std::max_element(logits, logits + feed_forward_experts);
  float total = 0.0f;
  for (int k = 0; k < feed_forward_experts; ++k) {
    p[k] = std::exp(logits[k] - largest);
    total += p[k];
  }
  for (int k = 0; k < feed_forward_experts; ++k) p[k] /= total;
}

}  // namespace

std::uint16_t to_bf16(float f) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  return static_cast<std::uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

std::vector<std::uint16_t> bf16_router_form(const float* router, std::int32_t width) {
  std::vector<std::uint16_t> form;
  for (std::int32_t j = 0; j + 4 <= width; j += 4) {
    for (int half = 0; half < 2; ++half) {
      const float* first = router + static_cast<std::size_t>(j + 2 * half) * feed_forward_experts;
      for (int k = 0; k < feed_forward_experts; ++k) {
        form.push_back(to_bf16(first[k]));
        form.push_back(to_bf16(first[feed_forward_experts + k]));
      }
    }
  }
  return form;
}

void detail::router_logits_portable(const FeedForwardRecord& r, const float* x, float* logits) {
  std::fill(logits, logits + feed_forward_experts, 0.0f);
  for (std::int32_t j = 0; j < r.width; ++j) {
    const float* w = r.router + static_cast<std::size_t>(j) * feed_forward_experts;
    for (int k = 0; k < feed_forward_experts; ++k) logits[k] += x[j] * w[k];
  }
}

void detail::mix_experts_portable(const FeedForwardRecord& r, const float* p, float* mix) {
  for (std::int32_t ch = 0; ch < r.size; ++ch) {
    float sum = 0.0f;
    for (int k = 0; k < feed_forward_experts; ++k) sum += p[k] * r.experts[static_cast<std::size_t>(k) * r.size + ch];
    mix[ch] = 1.0f + sum;
  }
}

void detail::hidden_input_portable(const FeedForwardRecord& r, const float* mix, const float* t, float* a) {
  for (std::int32_t ch = 0; ch < r.size; ++ch) a[ch] = mix[ch] * r.up_scale[ch] * t[r.perm_up[ch]] + r.up_bias[ch];
}

void detail::hidden_middle_portable(const FeedForwardRecord& r, const float* t, float* y) {
  for (std::int32_t ch = 0; ch < r.size; ++ch) y[ch] = t[r.perm_mid[ch]] * r.mid_scale[ch];
}

void route_channels(const FeedForwardRecord& r, const float* x, float* mix, const CpuFeatures& features) {
  float logits[feed_forward_experts];
  if (features.has_bf16 && r.router_bf16 != nullptr) {
    detail::router_logits_bf16(r, x, logits);
  } else if (features.has_avx512 && r.router_half != nullptr) {
    detail::router_logits_half(r, x, logits);
  } else if (features.has_avx2) {
    detail::router_logits_avx2(r, x, logits);
  } else {
    detail::router_logits_portable(r, x, logits);
  }
  float p[feed_forward_experts];
  expert_weights(logits, p);
  if (features.has_avx512 && r.experts_half != nullptr && r.size % 16 == 0) {
    detail::mix_experts_half(r, p, mix);
  } else if (features.has_avx2) {
    detail::mix_experts_avx2(r, p, mix);
  } else {
    detail::mix_experts_portable(r, p, mix);
  }
}

void feed_forward(const FeedForwardRecord& r, const float* x, float* out, const CpuFeatures& features) {
  thread_local FeedForwardScratch s;
  const auto size = static_cast<std::size_t>(r.size);
  float* mix = s.grow(s.mix, size);
  float* y = s.grow(s.y, size);
  float* t = s.grow(s.t, size);
  float* a = s.grow(s.a, size);

  route_channels(r, x, mix, features);
  for (std::int32_t j = 0; j < r.width; ++j) y[j] = x[j] * r.in_scale[j];
  std::fill(y + r.width, y + r.size, 0.0f);

  // Rows of b values: the input's d values fill the first `used` rows (the
  // rest of y is zero) and only those rows of the output are read.
  const std::int32_t used = (r.width + r.b - 1) / r.b;
  kron_linear_rows(y, r.k1_left, r.k1_right, r.a, r.b, used, r.a, t, features);
  if (features.has_avx2) {
    detail::hidden_input_avx2(r, mix, t, a);
  } else {
    detail::hidden_input_portable(r, mix, t, a);
  }
  silu(a, r.size, features);

  kron_linear(a, r.k2_left, r.k2_right, r.a, r.b, t, features);
  if (features.has_avx2) {
    detail::hidden_middle_avx2(r, t, y);
  } else {
    detail::hidden_middle_portable(r, t, y);
  }

  kron_linear_rows(y, r.k3_left, r.k3_right, r.a, r.b, r.a, used, t, features);
  for (std::int32_t j = 0; j < r.width; ++j) out[j] = t[j] * r.out_scale[j];
}

}  // namespace quenta
