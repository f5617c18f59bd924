// The stem computed a block of final rows at a time against the whole grids
// computed at once, and the output length of the encoder.
#include "engine/compute/encoder/stem.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/compute/kernels/activation.hpp"
#include "engine/compute/kernels/half.hpp"
#include "engine/compute/kernels/linear.hpp"
#include "tests/pipeline/pipeline_fixture.hpp"

namespace quenta {
namespace {

using pipeline_testing::ModelShape;

// One stage's full output: rows x columns cells of `channels` values.
struct Grid {
  std::int32_t rows = 0, columns = 0, channels = 0;
  std::vector<float> values;
  float at(std::int32_t t, std::int32_t f, std::int32_t ch) const {
    if (t < 0 || t >= rows || f < 0 || f >= columns) return 0.0f;
    return values[(static_cast<std::size_t>(t) * columns + f) * channels + ch];
  }
};

// Stride-2 3 x 3 convolution with a zero border, per channel when the input
// has as many channels as the kernel (depthwise), else from one channel.
Grid convolve(const Grid& in, const std::uint16_t* kernel, std::int32_t channels) {
  Grid out{(in.rows + 1) / 2, (in.columns + 1) / 2, channels, {}};
  out.values.assign(static_cast<std::size_t>(out.rows) * out.columns * channels, 0.0f);
  for (std::int32_t t = 0; t < out.rows; ++t)
    for (std::int32_t f = 0; f < out.columns; ++f)
      for (std::int32_t ch = 0; ch < channels; ++ch) {
        float sum = 0.0f;
        for (std::int32_t a = 0; a < 3; ++a)
          for (std::int32_t b = 0; b < 3; ++b)
            sum += in.at(2 * t + a - 1, 2 * f + b - 1, in.channels == 1 ? 0 : ch) *
                   half_to_float(kernel[(a * 3 + b) * channels + ch]);
        out.values[(static_cast<std::size_t>(t) * out.columns + f) * channels + ch] = sum;
      }
  return out;
}

std::vector<float> whole_grid_stem(KernelContext& ctx, const StemWeights& w, const std::vector<float>& features,
                                   std::int32_t frames) {
  const std::int32_t nc = w.channels;
  Grid grid{frames, w.mel_bins, 1, features};
  grid = convolve(grid, w.first, nc);
  silu(grid.values.data(), static_cast<int>(grid.values.size()), ctx.features);
  for (std::int32_t s = 2; s <= w.stages; ++s) {
    Grid mid = convolve(grid, w.depthwise[static_cast<std::size_t>(s - 2)], nc);
    const int cells = mid.rows * mid.columns;
    linear(ctx, mid.values.data(), *w.pointwise[static_cast<std::size_t>(s - 2)], grid.values.data(), cells);
    grid.rows = mid.rows;
    grid.columns = mid.columns;
    grid.values.resize(static_cast<std::size_t>(cells) * nc);
    silu(grid.values.data(), cells * nc, ctx.features);
  }
  const std::int32_t flat = nc * grid.columns;
  std::vector<float> v(static_cast<std::size_t>(grid.rows) * flat);
  for (std::int32_t t = 0; t < grid.rows; ++t)
    for (std::int32_t f = 0; f < grid.columns; ++f)
      for (std::int32_t ch = 0; ch < nc; ++ch)
        v[static_cast<std::size_t>(t) * flat + ch * grid.columns + f] = grid.at(t, f, ch);
  std::vector<float> out(static_cast<std::size_t>(grid.rows) * w.projection->rows);
  linear(ctx, v.data(), *w.projection, out.data(), grid.rows);
  return out;
}

struct StemCase {
  std::uint32_t stages;
  std::uint32_t mel_bins;
  std::int32_t frames;
};

std::string name(const ::testing::TestParamInfo<StemCase>& info) {
  return fmt::format("S{}_M{}_T{}", info.param.stages, info.param.mel_bins, info.param.frames);
}

class StemBlocks : public ::testing::TestWithParam<StemCase> {};

// Blocks of 8 final rows reach back 2^S rows per block through every stage;
// the frame counts put the utterance inside one block, exactly on block
// boundaries and one row past them, with odd frame and mel counts.
TEST_P(StemBlocks, EqualTheWholeGridComputation) {
  const StemCase c = GetParam();
  const auto bytes = pipeline_testing::random_archive(
      ModelShape{.stem_stages = c.stages, .mel_bins = c.mel_bins, .stem_channels = 5, .seed = c.stages * 7 + 1});
  const auto model = pipeline_testing::load_model(bytes, 3);
  ASSERT_NE(model, nullptr);
  const auto features = pipeline_testing::random_features(c.frames, static_cast<std::int32_t>(c.mel_bins), 11);
  const StemWeights w = stem_weights(*model);
  const std::int32_t expected_rows = (c.frames + (1 << c.stages) - 1) >> c.stages;
  ASSERT_EQ(stem_output_length(c.frames, static_cast<std::int32_t>(c.stages)), expected_rows);

  const auto width = static_cast<std::size_t>(model->header.width);
  std::vector<float> blocks(static_cast<std::size_t>(expected_rows) * width, -1.0f);
  StemWork work;
  run_stem(model->kernels, w, features.data(), c.frames, work, blocks.data());
  const std::vector<float> whole = whole_grid_stem(model->kernels, w, features, c.frames);
  ASSERT_EQ(whole.size(), blocks.size());
  // Both sides run the same kernels on the same values; only the row count of
  // a product (one row takes the vector kernel) may change a rounding.
  EXPECT_LE(pipeline_testing::relative_error(blocks, whole), 1e-6);

  // The work kept between blocks is a window, not the grids.
  if (c.stages > 1 && expected_rows > 24) {
    const std::size_t first_stage_grid = static_cast<std::size_t>((c.frames + 1) / 2) * ((c.mel_bins + 1) / 2) * 5;
    EXPECT_LT(work.stages[0].values.size(), first_stage_grid / 2);
  }

  // A second utterance through the same work gives the same rows.
  std::vector<float> again(blocks.size());
  run_stem(model->kernels, w, features.data(), c.frames, work, again.data());
  EXPECT_EQ(again, blocks);
}

std::vector<StemCase> stem_cases() {
  std::vector<StemCase> cases;
  for (std::uint32_t s = 1; s <= 4; ++s) {
    const std::int32_t block = 8 << s;  // frames behind one block of final rows
    for (std::int32_t frames : {1, 3, block - 1, block, block + 1, 3 * block + 5, 301})
      cases.push_back({s, s % 2 == 0 ? 9u : 20u, frames});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Stages, StemBlocks, ::testing::ValuesIn(stem_cases()), name);

}  // namespace
}  // namespace quenta
