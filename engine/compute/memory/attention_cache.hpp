#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/compute/kernels/aligned_buffer.hpp"
#include "engine/compute/kernels/attention.hpp"
#include "engine/compute/kernels/context.hpp"
#include "engine/compute/kernels/quant_matrix.hpp"

namespace quenta {

// Row sizes shared by every attention cache of a model.
struct CacheShape {
  std::int32_t key_size = 0;    // dk
  std::int32_t value_size = 0;  // dv
  std::int32_t bits = 0;        // J: 0 for 8-bit rows, else 2, 3 or 4
};

// A growable cache of `capacity` positions x `heads` rows: the encoder's
// self-attention cache and each decoder layer's cross-attention memory. Only
// the 8-bit arrays or only the code arrays are in use, according to J.
struct AttentionCache {
  AlignedBuffer<std::int8_t> keys8;
  AlignedBuffer<std::int8_t> values8;
  AlignedBuffer<std::int8_t> values8_t;  // heads x dv rows of capacity16
  AlignedBuffer<std::uint8_t> key_codes;
  AlignedBuffer<std::uint8_t> value_codes;
  AlignedBuffer<float> key_scales;
  AlignedBuffer<float> value_scales;
  // The keys again in blocks of 8 positions per head (CacheView::key_blocks),
  // built once the cache is complete; heads x capacity16 x (dk + 4) bytes.
  AlignedBuffer<std::int8_t> key_blocks;
  AlignedBuffer<float> block_key_scales;
  bool has_key_blocks = false;
  CacheShape shape;
  std::int32_t heads = 0;
  std::int32_t capacity = 0;
  std::int32_t capacity16 = 0;

  CacheView view();
};

// Sizes the cache for `capacity` positions of `heads` rows; the transposed
// 8-bit values start zeroed.
void size_attention_cache(AttentionCache& cache, const CacheShape& shape, std::int32_t heads, std::int32_t capacity);

// Copies a complete 8-bit cache's keys into the block layout that scores
// slots 0 ... capacity-1 without horizontal sums; J-bit caches are left as
// they are. Sizing the cache again drops the blocks.
void build_key_blocks(AttentionCache& cache);

// The encoder's one self-attention cache and the cross-attention memory of
// every decoder layer, with the scratch rows that build the memory.
struct PipelineCaches {
  CacheShape shape;
  AttentionCache encoder;
  std::vector<AttentionCache> cross;
  AlignedBuffer<float> positioned;  // T x d: encoder output plus position code
  AlignedBuffer<float> keys;        // T x H x dk
  AlignedBuffer<float> values;      // T x H x dv
};

// Sizes the encoder cache for T positions of `heads` rows.
AttentionCache& encoder_cache(PipelineCaches& caches, std::int32_t heads, std::int32_t positions);

// The cross-attention weights of one decoder layer.
struct CrossLayerWeights {
  const QuantMatrix* keys = nullptr;      // H*dk x d
  const QuantMatrix* values = nullptr;    // H*dv x d
  const std::uint16_t* key_norm = nullptr;  // dk binary16 weights
};

// Builds every decoder layer's cross-attention memory from the T x d encoder
// output: a gated sinusoidal position code (gate sigma(position_gain)) is
// added, keys and values are projected, key heads RMS-normalised and stored
// with all H query heads.
void prepare_cross_memory(KernelContext& ctx, PipelineCaches& caches, std::span<const CrossLayerWeights> layers,
                          float position_gain, const float* encoder_output, std::int32_t positions,
                          std::int32_t width, std::int32_t heads);

// Adds the gated position code to T rows of d values (in place).
void add_position_code(const Parallel& parallel, float* rows, std::int32_t positions, std::int32_t width,
                       float position_gain);

}  // namespace quenta
