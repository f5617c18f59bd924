#pragma once

#include "engine/compute/memory/cache_budget.hpp"

namespace quenta::testing {

// A small decoder: 4 query heads over 2 key/value heads, one n-gram memory,
// 448 positions; every layer global unless the caller sets a local window.
inline DecoderShape small_decoder(std::int32_t layers, std::int32_t key_size, std::int32_t value_size,
                                  std::int32_t width) {
  DecoderShape s;
  s.layers = layers;
  s.heads = 4;
  s.kv_heads = 2;
  s.key_size = key_size;
  s.value_size = value_size;
  s.width = width;
  s.memories = 1;
  s.max_positions = 448;
  return s;
}

}  // namespace quenta::testing
