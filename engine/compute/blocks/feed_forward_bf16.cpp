#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstring>
#include <vector>

#include "engine/compute/blocks/feed_forward.hpp"

namespace quenta::detail {

// Router logits from bfloat16 forms of the input and of the router weights
// (bf16_router_form): four input channels per pair-dot instruction, lanes
// 0-7 taking channels j, j+1 and lanes 8-15 channels j+2, j+3 of the eight
// experts. The logits differ from the float ones by bfloat16 rounding.
void router_logits_bf16(const FeedForwardRecord& r, const float* x, float* logits) {
  thread_local std::vector<std::uint16_t> input;
  const std::int32_t quads = r.width / 4 * 4;
  if (input.size() < static_cast<std::size_t>(quads) + 16) input.resize(static_cast<std::size_t>(quads) + 16);
  std::int32_t j = 0;
  for (; j + 16 <= quads; j += 16) {
    const __m256bh packed = _mm512_cvtneps_pbh(_mm512_loadu_ps(x + j));
    std::memcpy(input.data() + j, &packed, sizeof packed);
  }
  for (; j < quads; ++j) input[static_cast<std::size_t>(j)] = to_bf16(x[j]);

  __m512 acc = _mm512_setzero_ps();
  for (j = 0; j < quads; j += 4) {
    std::uint32_t first, second;
    std::memcpy(&first, input.data() + j, sizeof first);
    std::memcpy(&second, input.data() + j + 2, sizeof second);
    const __m512i xs = _mm512_mask_blend_epi32(0xFF00, _mm512_set1_epi32(static_cast<int>(first)),
                                               _mm512_set1_epi32(static_cast<int>(second)));
    const __m512i w =
        _mm512_loadu_si512(r.router_bf16 + static_cast<std::size_t>(j) * feed_forward_experts);
    acc = _mm512_dpbf16_ps(acc, reinterpret_cast<const __m512bh&>(xs), reinterpret_cast<const __m512bh&>(w));
  }
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, acc);
  for (int k = 0; k < feed_forward_experts; ++k) logits[k] = lanes[k] + lanes[8 + k];
  for (j = quads; j < r.width; ++j) {
    const float xj = std::bit_cast<float>(static_cast<std::uint32_t>(to_bf16(x[j])) << 16);
    const float* w = r.router + static_cast<std::size_t>(j) * feed_forward_experts;
    for (int k = 0; k < feed_forward_experts; ++k)
      logits[k] += xj * std::bit_cast<float>(static_cast<std::uint32_t>(to_bf16(w[k])) << 16);
  }
}

}  // namespace quenta::detail
