#pragma once

#include <cstdint>
#include <vector>

#include "engine/compute/blocks/records.hpp"
#include "engine/compute/kernels/features.hpp"

namespace quenta {

inline constexpr int feed_forward_experts = 8;

// out (d floats) of the routed Kronecker feed-forward block for one position
// whose input x (d floats) is already RMS-normalised.
void feed_forward(const FeedForwardRecord& record, const float* x, float* out,
                  const CpuFeatures& features = cpu_features());

// mix[ch] = 1 + sum_k p_k experts[k][ch] with p = softmax(x . router), the
// per-channel scaling of the hidden layer (S floats).
void route_channels(const FeedForwardRecord& record, const float* x, float* mix,
                    const CpuFeatures& features = cpu_features());

// The router in the layout of the BF16 path: per four input channels j..j+3,
// 16 pairs of bfloat16 values (rounded to nearest even), pair k < 8 holding
// (router[j][k], router[j+1][k]) and pair 8 + k (router[j+2][k],
// router[j+3][k]). The last d mod 4 channels are not included (the path reads
// them from the float router). Built once at load.
std::vector<std::uint16_t> bf16_router_form(const float* router, std::int32_t width);

// bfloat16 nearest (ties to even) to a finite float.
std::uint16_t to_bf16(float f);

namespace detail {
void router_logits_portable(const FeedForwardRecord& record, const float* x, float* logits);
void router_logits_half(const FeedForwardRecord& record, const float* x, float* logits);
void router_logits_bf16(const FeedForwardRecord& record, const float* x, float* logits);
void router_logits_avx2(const FeedForwardRecord& record, const float* x, float* logits);
void mix_experts_portable(const FeedForwardRecord& record, const float* p, float* mix);
void mix_experts_half(const FeedForwardRecord& record, const float* p, float* mix);
void mix_experts_avx2(const FeedForwardRecord& record, const float* p, float* mix);
// a[ch] = mix[ch] * up_scale[ch] * t[perm_up[ch]] + up_bias[ch], ch < S.
void hidden_input_portable(const FeedForwardRecord& record, const float* mix, const float* t, float* a);
void hidden_input_avx2(const FeedForwardRecord& record, const float* mix, const float* t, float* a);
// y[ch] = t[perm_mid[ch]] * mid_scale[ch], ch < S.
void hidden_middle_portable(const FeedForwardRecord& record, const float* t, float* y);
void hidden_middle_avx2(const FeedForwardRecord& record, const float* t, float* y);
}  // namespace detail

}  // namespace quenta
