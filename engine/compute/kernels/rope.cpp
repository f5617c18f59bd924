/*
 * Builds the cosine and sine rows of the rotary position encoding and applies them to head rows. A
 * table gets its frequencies once, is then filled for a block of positions and read by the
 * rotation, so a position must be filled before it is used. Stepping one position at a time
 * extends the block; other fills replace it.
 */
#include "engine/compute/kernels/rope.hpp"

#include <cmath>

namespace quenta {

RotaryTable make_rotary_table(int d, float base) {
  RotaryTable t;
  if (d < 2) return t;
  t.half = d / 2;
  for (int i = 0; i < t.half; ++i) {
    const float w = std::pow(base, -2.0f * static_cast<float>(i) / static_cast<float>(d));
    t.inv_freq.push_back(w);
    t.cos_step.push_back(std::cos(w));
    t.sin_step.push_back(std::sin(w));
  }
  return t;
}

void rope_fill(RotaryTable& t, int start, int count) {
  const int h = t.half;
  if (h == 0 || count <= 0) return;
  // The last >= first test keeps a new table, whose last is -1, off this path, as it has no row to
  // step from. On this path first stays put and the block grows by one row.
  if (count == 1 && t.last >= t.first && start == t.last + 1) {
    // One step on: angle addition from the previous row, no sincos.
    const std::size_t previous = static_cast<std::size_t>(t.last - t.first) * h;
    t.cos.resize(previous + 2 * h);
    t.sin.resize(previous + 2 * h);
    for (int i = 0; i < h; ++i) {
      const float c = t.cos[previous + i], s = t.sin[previous + i];
      t.cos[previous + h + i] = c * t.cos_step[i] - s * t.sin_step[i];
      t.sin[previous + h + i] = s * t.cos_step[i] + c * t.sin_step[i];
    }
    t.last = start;
    return;
  }
  t.cos.resize(static_cast<std::size_t>(count) * h);
  t.sin.resize(static_cast<std::size_t>(count) * h);
  for (int p = 0; p < count; ++p) {
    for (int i = 0; i < h; ++i) {
      const float angle = static_cast<float>(start + p) * t.inv_freq[i];
      t.cos[static_cast<std::size_t>(p) * h + i] = std::cos(angle);
      t.sin[static_cast<std::size_t>(p) * h + i] = std::sin(angle);
    }
  }
  t.first = start;
  t.last = start + count - 1;
}

void rope_rotate(const RotaryTable& t, float* row, int d, int position) {
  const int h = d / 2;
  // Rows count from first: with first 10, position 12 reads row 2, at offset 2 * half.
  const float* cs = t.cos.data() + static_cast<std::size_t>(position - t.first) * t.half;
  const float* sn = t.sin.data() + static_cast<std::size_t>(position - t.first) * t.half;
  for (int i = 0; i < h; ++i) {
    const float a = row[i], b = row[i + h];
    row[i] = a * cs[i] - b * sn[i];
    row[i + h] = a * sn[i] + b * cs[i];
  }
}

}  // namespace quenta
