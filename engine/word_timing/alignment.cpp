#include "engine/word_timing/alignment.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quenta {
namespace {

constexpr float kUnreachable = 1e30f;
constexpr double kSigmaFloor = 1e-9;

enum Move : std::uint8_t { diagonal = 0, up = 1, left = 2 };

std::size_t head_count(std::span<const float> attention, std::int32_t positions, std::int32_t frames) {
  const std::size_t cells = static_cast<std::size_t>(positions) * static_cast<std::size_t>(frames);
  return cells == 0 ? 0 : attention.size() / cells;
}

}  // namespace

std::vector<float> alignment_matrix(std::span<const float> attention, std::int32_t positions, std::int32_t frames) {
  const std::size_t q = static_cast<std::size_t>(std::max(positions, 0));
  const std::size_t f_count = static_cast<std::size_t>(std::max(frames, 0));
  const std::size_t heads = head_count(attention, positions, frames);
  std::vector<double> x(q * f_count, 0.0);
  std::vector<double> mean(f_count), spread(f_count);
  const auto weight = [&](std::size_t r, std::size_t h, std::size_t f) {
    return static_cast<double>(attention[(r * heads + h) * f_count + f]);
  };
  for (std::size_t h = 0; h < heads; ++h) {
    std::ranges::fill(mean, 0.0);
    std::ranges::fill(spread, 0.0);
    for (std::size_t r = 0; r < q; ++r)
      for (std::size_t f = 0; f < f_count; ++f) mean[f] += weight(r, h, f);
    for (double& m : mean) m /= static_cast<double>(q);
    for (std::size_t r = 0; r < q; ++r)
      for (std::size_t f = 0; f < f_count; ++f) spread[f] += (weight(r, h, f) - mean[f]) * (weight(r, h, f) - mean[f]);
    for (double& s : spread) s = std::max(std::sqrt(s / static_cast<double>(q)), kSigmaFloor) * static_cast<double>(heads);
    for (std::size_t r = 0; r < q; ++r)
      for (std::size_t f = 0; f < f_count; ++f) x[r * f_count + f] += (weight(r, h, f) - mean[f]) / spread[f];
  }
  return std::vector<float>(x.begin(), x.end());
}

std::vector<std::int32_t> dtw_start_frames(std::span<const float> alignment, std::int32_t positions,
                                           std::int32_t frames) {
  if (positions < 3 || frames < 1) return {};
  const std::size_t rows = static_cast<std::size_t>(positions) - 2;  // DTW rows 1 ... rows
  const std::size_t columns = static_cast<std::size_t>(frames) + 1;   // columns 0 ... frames
  std::vector<float> cost((rows + 1) * columns, kUnreachable);
  std::vector<std::uint8_t> move((rows + 1) * columns, left);
  cost[0] = 0.0f;
  for (std::size_t i = 1; i <= rows; ++i) {
    for (std::size_t j = 1; j < columns; ++j) {
      const float diag = cost[(i - 1) * columns + j - 1];
      const float above = cost[(i - 1) * columns + j];
      const float before = cost[i * columns + j - 1];
      float taken = before;
      Move m = left;
      if (diag < above && diag < before) {
        taken = diag;
        m = diagonal;
      } else if (above < diag && above < before) {
        taken = above;
        m = up;
      }
      cost[i * columns + j] = taken - alignment[i * static_cast<std::size_t>(frames) + j - 1];
      move[i * columns + j] = m;
    }
  }

  std::vector<std::int32_t> start(rows, 0);
  std::size_t i = rows;
  std::size_t j = columns - 1;
  while (i > 0 || j > 0) {
    if (i == 0) {
      --j;
      continue;
    }
    const std::uint8_t m = j == 0 ? std::uint8_t{up} : move[i * columns + j];
    start[i - 1] = static_cast<std::int32_t>(std::max<std::size_t>(j, 1) - 1);
    if (m == diagonal) {
      --i;
      --j;
    } else if (m == up) {
      --i;
    } else {
      --j;
    }
  }
  return start;
}

std::int32_t peak_frame(std::span<const float> attention, std::int32_t positions, std::int32_t frames,
                        std::int32_t row) {
  const std::size_t heads = head_count(attention, positions, frames);
  if (heads == 0 || row < 0 || row >= positions) return -1;
  const std::size_t f_count = static_cast<std::size_t>(frames);
  std::int32_t best = 0;
  double best_sum = 0.0;
  for (std::size_t f = 0; f < f_count; ++f) {
    double sum = 0.0;
    for (std::size_t h = 0; h < heads; ++h)
      sum += static_cast<double>(attention[(static_cast<std::size_t>(row) * heads + h) * f_count + f]);
    if (f == 0 || sum > best_sum) {
      best = static_cast<std::int32_t>(f);
      best_sum = sum;
    }
  }
  return best;
}

}  // namespace quenta
