#include "engine/compute/encoder/stem.hpp"

#include <algorithm>
#include <cstring>

#include "engine/compute/kernels/activation.hpp"
#include "engine/compute/kernels/half.hpp"
#include "engine/compute/kernels/linear.hpp"
#include "engine/compute/kernels/weighted_sum.hpp"

namespace quenta {
namespace {

// Final time steps computed together; earlier stages keep only the rows a
// block of this many needs.
constexpr std::int32_t kBlockRows = 8;

std::int32_t halved(std::int32_t v) { return (v + 1) / 2; }

class StemRunner {
 public:
  StemRunner(KernelContext& ctx, const StemWeights& w, const float* features, std::int32_t frames, StemWork& work)
      : ctx_(ctx), w_(w), features_(features), work_(work) {
    rows_.push_back(frames);
    columns_.push_back(w.mel_bins);
    for (std::int32_t s = 1; s <= w.stages; ++s) {
      rows_.push_back(halved(rows_.back()));
      columns_.push_back(halved(columns_.back()));
    }
    work_.stages.resize(static_cast<std::size_t>(w.stages));
    for (StemRows& r : work_.stages) r.first = r.count = 0;
    const std::size_t nc = static_cast<std::size_t>(w.channels);
    work_.first_weights.resize(9 * nc);
    for (std::size_t i = 0; i < 9 * nc; ++i) work_.first_weights[i] = half_to_float(w.first[i]);
    work_.depthwise_weights.resize(w.depthwise.size() * 9 * nc);
    for (std::size_t s = 0; s < w.depthwise.size(); ++s)
      for (std::size_t i = 0; i < 9 * nc; ++i) work_.depthwise_weights[s * 9 * nc + i] = half_to_float(w.depthwise[s][i]);
  }

  std::int32_t output_rows() const { return rows_.back(); }
  std::int32_t output_columns() const { return columns_.back(); }

  // Makes rows [lo, hi) of stage s (1 ... S) available, dropping the rows
  // below lo, which no later block reads.
  void ensure(std::int32_t s, std::int32_t lo, std::int32_t hi) {
    StemRows& b = work_.stages[static_cast<std::size_t>(s - 1)];
    const std::size_t stride = row_floats(s);
    if (b.count > 0 && b.first < lo) {
      const std::int32_t drop = std::min(lo - b.first, b.count);
      std::memmove(b.values.data(), b.values.data() + static_cast<std::size_t>(drop) * stride,
                   static_cast<std::size_t>(b.count - drop) * stride * sizeof(float));
      b.first += drop;
      b.count -= drop;
    }
    if (b.count == 0) b.first = lo;
    const std::int32_t from = b.first + b.count;
    if (from >= hi) return;
    if (s > 1) ensure(s - 1, std::max(0, 2 * from - 1), std::min(rows_[static_cast<std::size_t>(s - 1)], 2 * hi));
    b.values.resize(static_cast<std::size_t>(hi - b.first) * stride);
    float* out = b.values.data() + static_cast<std::size_t>(from - b.first) * stride;
    if (s == 1) {
      first_stage(from, hi, out);
    } else {
      later_stage(s, from, hi, out);
    }
    b.count = hi - b.first;
  }

  const float* row(std::int32_t s, std::int32_t q) const {
    if (q < 0 || q >= rows_[static_cast<std::size_t>(s)]) return nullptr;
    if (s == 0) return features_ + static_cast<std::size_t>(q) * static_cast<std::size_t>(w_.mel_bins);
    const StemRows& b = work_.stages[static_cast<std::size_t>(s - 1)];
    return b.values.data() + static_cast<std::size_t>(q - b.first) * row_floats(s);
  }

 private:
  std::size_t row_floats(std::int32_t s) const {
    return static_cast<std::size_t>(columns_[static_cast<std::size_t>(s)]) * static_cast<std::size_t>(w_.channels);
  }

  void first_stage(std::int32_t r0, std::int32_t r1, float* out) {
    const std::int32_t nc = w_.channels;
    const std::int32_t f1 = columns_[1];
    const std::int32_t m = w_.mel_bins;
    const float* weights = work_.first_weights.data();
    ctx_.parallel.run(static_cast<std::int64_t>(r1 - r0) * f1, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t cell = begin; cell < end; ++cell) {
        const auto t = r0 + static_cast<std::int32_t>(cell / f1);
        const auto f = static_cast<std::int32_t>(cell % f1);
        float* o = out + cell * nc;
        std::fill_n(o, nc, 0.0f);
        for (std::int32_t a = 0; a < 3; ++a) {
          const float* in = row(0, 2 * t + a - 1);
          if (in == nullptr) continue;
          for (std::int32_t b = 0; b < 3; ++b) {
            const std::int32_t column = 2 * f + b - 1;
            if (column < 0 || column >= m) continue;
            const float x = in[column];
            const float* k = weights + static_cast<std::size_t>(a * 3 + b) * nc;
            for (std::int32_t ch = 0; ch < nc; ++ch) o[ch] += x * k[ch];
          }
        }
        silu(o, nc, ctx_.features);
      }
    });
  }

  void later_stage(std::int32_t s, std::int32_t r0, std::int32_t r1, float* out) {
    const std::int32_t nc = w_.channels;
    const std::int32_t fs = columns_[static_cast<std::size_t>(s)];
    const std::int32_t fp = columns_[static_cast<std::size_t>(s - 1)];
    const float* weights = work_.depthwise_weights.data() + static_cast<std::size_t>(s - 2) * 9 * nc;
    const std::int64_t cells = static_cast<std::int64_t>(r1 - r0) * fs;
    work_.depthwise.resize(static_cast<std::size_t>(cells) * static_cast<std::size_t>(nc));
    float* mid = work_.depthwise.data();
    ctx_.parallel.run(cells, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t cell = begin; cell < end; ++cell) {
        const auto t = r0 + static_cast<std::int32_t>(cell / fs);
        const auto f = static_cast<std::int32_t>(cell % fs);
        const float* inputs[9];
        const float* taps[9];
        int count = 0;
        for (std::int32_t a = 0; a < 3; ++a) {
          const float* in = row(s - 1, 2 * t + a - 1);
          if (in == nullptr) continue;
          for (std::int32_t b = 0; b < 3; ++b) {
            const std::int32_t column = 2 * f + b - 1;
            if (column < 0 || column >= fp) continue;
            inputs[count] = in + static_cast<std::size_t>(column) * nc;
            taps[count++] = weights + static_cast<std::size_t>(a * 3 + b) * nc;
          }
        }
        weighted_sum(inputs, taps, count, nc, mid + cell * nc, ctx_.features);
      }
    });
    linear(ctx_, mid, *w_.pointwise[static_cast<std::size_t>(s - 2)], out, static_cast<int>(cells));
    ctx_.parallel.run(cells, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t cell = begin; cell < end; ++cell) silu(out + cell * nc, nc, ctx_.features);
    });
  }

  KernelContext& ctx_;
  const StemWeights& w_;
  const float* features_;
  StemWork& work_;
  std::vector<std::int32_t> rows_;     // T_s, s = 0 ... S
  std::vector<std::int32_t> columns_;  // F_s
};

}  // namespace

std::int32_t stem_output_length(std::int32_t frames, std::int32_t stages) {
  for (std::int32_t s = 0; s < stages; ++s) frames = halved(frames);
  return frames;
}

void run_stem(KernelContext& ctx, const StemWeights& weights, const float* features, std::int32_t frames,
              StemWork& work, float* out) {
  if (frames <= 0 || weights.stages < 1) return;
  StemRunner runner(ctx, weights, features, frames, work);
  const std::int32_t rows = runner.output_rows();
  const std::int32_t fs = runner.output_columns();
  const std::int32_t nc = weights.channels;
  const std::int32_t width = weights.projection->rows;
  const std::size_t flat = static_cast<std::size_t>(nc) * static_cast<std::size_t>(fs);
  for (std::int32_t a = 0; a < rows; a += kBlockRows) {
    const std::int32_t b = std::min(rows, a + kBlockRows);
    runner.ensure(weights.stages, a, b);
    work.flattened.resize(static_cast<std::size_t>(b - a) * flat);
    for (std::int32_t t = a; t < b; ++t) {
      const float* in = runner.row(weights.stages, t);
      float* v = work.flattened.data() + static_cast<std::size_t>(t - a) * flat;
      for (std::int32_t f = 0; f < fs; ++f)
        for (std::int32_t ch = 0; ch < nc; ++ch) v[static_cast<std::size_t>(ch) * fs + f] = in[f * nc + ch];
    }
    linear(ctx, work.flattened.data(), *weights.projection,
           out + static_cast<std::size_t>(a) * static_cast<std::size_t>(width), b - a);
  }
}

}  // namespace quenta
