#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/compute/kernels/context.hpp"

namespace quenta {

// Where one layer's attention cache lives. Rows are numbered
// slot x heads + head. An 8-bit cache uses keys8/values8/values8_t; a cache of
// J-bit codes (ctx.cache not null) uses key_codes/value_codes, dk x J / 8 and
// dv x J / 8 bytes a row. Row scales are the 8-bit scales or the row norms.
struct CacheView {
  std::int8_t* keys8 = nullptr;
  std::int8_t* values8 = nullptr;
  std::int8_t* values8_t = nullptr;  // heads x dv rows of `transposed_stride` bytes
  std::uint8_t* key_codes = nullptr;
  std::uint8_t* value_codes = nullptr;
  float* key_scales = nullptr;
  float* value_scales = nullptr;
  int heads = 0;
  int dk = 0;
  int dv = 0;
  int transposed_stride = 0;  // positions per transposed row (capacity rounded up)
  // Optional copy of an 8-bit cache's keys for scoring slots 0, 1, 2, ... in
  // order (build_key_blocks): per head `transposed_stride` positions in blocks
  // of 8, each block per 4 elements the 8 positions' 4 bytes side by side
  // (32 bytes), and per head the key scales of those positions in order.
  const std::int8_t* key_blocks = nullptr;      // heads x transposed_stride x dk
  const float* block_key_scales = nullptr;      // heads x transposed_stride
};

// One query row q (dk floats, clobbered for a J-bit cache) of a head against
// the `count` cached slots listed in `keys`, reading key/value head kv_head:
// softmax(scores) weighted sum of the value rows, dv floats into out.
// `scale` multiplies the scores (1/sqrt(dk) from the caller). When
// `probabilities` is not null it receives the `count` softmax weights, in the
// order of `keys`.
void attend_row(const KernelContext& ctx, const CacheView& cache, int kv_head, const int* keys,
                int count, float* q, float scale, float* out, float* probabilities = nullptr);

// attend_row for `rows` query rows of heads that read the same key/value head
// and the same listed slots: row i at q + i x q_stride, its dv outputs at
// out + i x out_stride and its softmax weights (when probabilities is not
// null) at probabilities + i x probability_stride. Every row's results are
// attend_row's bit for bit; the rows share each value row they read.
void attend_rows(const KernelContext& ctx, const CacheView& cache, int kv_head, const int* keys, int count, float* q,
                 std::size_t q_stride, int rows, float scale, float* out, std::size_t out_stride,
                 float* probabilities = nullptr, std::size_t probability_stride = 0);

// attend_rows with row i's softmax weights at probability_rows[i], for rows
// whose destinations are not evenly spaced; the same results bit for bit.
void attend_rows_into(const KernelContext& ctx, const CacheView& cache, int kv_head, const int* keys, int count,
                      float* q, std::size_t q_stride, int rows, float scale, float* out, std::size_t out_stride,
                      float* const* probability_rows);

// Quantises one key row (dk floats) and one value row (dv floats) into the
// cache at (slot, kv_head). k and v are clobbered for a J-bit cache.
void cache_store(const KernelContext& ctx, const CacheView& cache, int slot, int kv_head,
                 float* k, float* v);

}  // namespace quenta
