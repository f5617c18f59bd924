#pragma once

#include "engine/compute/blocks_records.hpp"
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

namespace detail {
// p = softmax(logits) over the eight experts, the largest logit taken off first.
void expert_weights(const float* logits, float* p);
void route_channels_portable(const FeedForwardRecord& record, const float* x, float* mix);
void route_channels_avx512(const FeedForwardRecord& record, const float* x, float* mix);
}  // namespace detail

}  // namespace quenta
