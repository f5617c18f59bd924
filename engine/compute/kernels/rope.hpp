#pragma once

#include <vector>

namespace quenta {

// Rotary cosine and sine rows (d/2 values per position) for a contiguous block
// of positions, plus what the single-step fill needs.
struct RotaryTable {
  int half = 0;                      // d / 2
  std::vector<float> inv_freq;       // base^(-2i/d)
  std::vector<float> cos_step;       // cos(inv_freq[i])
  std::vector<float> sin_step;       // sin(inv_freq[i])
  std::vector<float> cos;            // rows for positions first ... last
  std::vector<float> sin;
  int first = 0;
  int last = -1;                     // -1: nothing filled
};

// The tables of head size d (nothing when d < 2) and rotary base.
RotaryTable make_rotary_table(int d, float base);

// Fills the rows of positions start ... start + count - 1. One position right
// after the last filled one is derived from it by angle addition; anything
// else restarts the block at `start` with direct sincos.
void rope_fill(RotaryTable& table, int start, int count);

// Rotate-half of one head row (d values) in place with a filled position.
void rope_rotate(const RotaryTable& table, float* row, int d, int position);

}  // namespace quenta
