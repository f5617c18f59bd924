#pragma once

#include <cstdint>

#include "engine/compute/encoder/stem.hpp"
#include "engine/compute/kernels/aligned_buffer.hpp"

namespace quenta {

// The encoder's work buffers, sized for T positions at every utterance and
// reused: they grow, never shrink.
struct EncoderWork {
  AlignedBuffer<float> streams;     // T x m x d
  AlignedBuffer<float> h;           // T x d, the layer's running value
  AlignedBuffer<float> h_before;    // T x d, the layer input as read from the streams
  AlignedBuffer<float> normed;      // T x d
  AlignedBuffer<float> queries;     // T x H x dk
  AlignedBuffer<float> keys;        // T x Hkv x dk
  AlignedBuffer<float> values;      // T x Hkv x dv
  AlignedBuffer<float> gates;       // T x H x dv
  AlignedBuffer<float> attended;    // T x H x dv
  AlignedBuffer<float> projected;   // T x d
  AlignedBuffer<float> widened;     // T x 2d, the convolution module's input
  AlignedBuffer<float> convolved;   // T x d
  AlignedBuffer<std::int8_t> stream_codes;  // T x m x d
  AlignedBuffer<float> stream_scales;       // T
  AlignedBuffer<std::int32_t> stream_sums;  // T
  AlignedBuffer<std::int32_t> positions;    // T: 0 ... T - 1, the keys every query attends to
  AlignedBuffer<float> output;      // T x d
  StemWork stem;
  std::int32_t length = 0;          // T' of the last utterance
};

}  // namespace quenta
