#pragma once

#include <cstdint>

namespace quenta {

// Stream mixing of one layer over m residual streams of d values. Scalars and
// biases are binary16 values read in place; the projections are the 8-bit
// rows (one float scale per row) built at load time.
struct StreamMixRecord {
  std::int32_t streams = 0;  // m, 1 to 8
  std::int32_t width = 0;    // d
  const std::uint16_t* alpha_pre = nullptr;   // 1
  const std::uint16_t* alpha_post = nullptr;  // 1
  const std::uint16_t* alpha_res = nullptr;   // 1
  const std::uint16_t* bias_pre = nullptr;    // m
  const std::uint16_t* bias_post = nullptr;   // m
  const std::uint16_t* bias_res = nullptr;    // m x m, row-major
  const std::int8_t* proj_pre = nullptr;      // m rows of m*d
  const std::int8_t* proj_post = nullptr;     // m rows of m*d
  const std::int8_t* proj_res = nullptr;      // m*m rows of m*d
  const float* scale_pre = nullptr;           // m
  const float* scale_post = nullptr;          // m
  const float* scale_res = nullptr;           // m*m
};

// One feed-forward block: the thirteen vectors converted to float at load,
// the model-wide channel permutations, and (optional) the binary16 router and
// expert vectors that the AVX-512 path reads directly and the bfloat16 router
// of the BF16 path.
struct FeedForwardRecord {
  std::int32_t width = 0;  // d
  std::int32_t size = 0;   // S = a x b, a power of two not below d
  std::int32_t a = 0;
  std::int32_t b = 0;
  const float* in_scale = nullptr;   // first d used
  const float* up_scale = nullptr;   // S
  const float* up_bias = nullptr;    // S
  const float* mid_scale = nullptr;  // S
  const float* out_scale = nullptr;  // first d used
  const float* k1_left = nullptr;    // a x a
  const float* k1_right = nullptr;   // b x b
  const float* k2_left = nullptr;
  const float* k2_right = nullptr;
  const float* k3_left = nullptr;
  const float* k3_right = nullptr;
  const float* router = nullptr;     // d x 8: 8 consecutive logits weights per input channel
  const float* experts = nullptr;    // 8 x S
  const std::int32_t* perm_up = nullptr;   // S, model-wide
  const std::int32_t* perm_mid = nullptr;  // S, model-wide
  const std::uint16_t* router_half = nullptr;   // d x 8, same values as router
  const std::uint16_t* experts_half = nullptr;  // 8 x S, same values as experts
  const std::uint16_t* router_bf16 = nullptr;   // bfloat16 router for the BF16 path (bf16_router_form)
};

}  // namespace quenta
