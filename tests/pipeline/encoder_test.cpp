// The encoder's edge cases, read from the work buffers the last layer leaves:
// the depthwise convolution window for odd and even kernels, and the
// attention of a one-position utterance.
#include "engine/compute/encoder/encoder.hpp"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/compute/kernels/activation.hpp"
#include "engine/compute/kernels/norm.hpp"
#include "tests/pipeline/pipeline_fixture.hpp"

namespace quenta {
namespace {

using pipeline_testing::ModelShape;

struct ConvCase {
  std::uint32_t kernel;   // K
  std::uint32_t streams;  // m
  std::uint32_t stages;   // S
  std::int32_t frames;    // T
};

std::string conv_name(const ::testing::TestParamInfo<ConvCase>& info) {
  const ConvCase& c = info.param;
  return fmt::format("K{}_m{}_S{}_T{}", c.kernel, c.streams, c.stages, c.frames);
}

class EncoderConvolution : public ::testing::TestWithParam<ConvCase> {};

// The window of position t covers t - floor(K/2) ... t + ceil(K/2) - 1, so an
// even K reaches one position further back than forward; positions outside
// the utterance read 0, which matters most when K exceeds T'.
TEST_P(EncoderConvolution, WindowIsCentredWithZerosOutside) {
  const ConvCase c = GetParam();
  const ModelShape shape{.stem_stages = c.stages, .conv_kernel = c.kernel, .encoder_layers = 2,
                         .encoder_streams = c.streams, .seed = c.kernel + 10 * c.streams};
  const auto bytes = pipeline_testing::random_archive(shape);
  const auto model = pipeline_testing::load_model(bytes, 2);
  ASSERT_NE(model, nullptr);
  const auto features = pipeline_testing::random_features(c.frames, 8, c.kernel);
  const std::vector<float> out = pipeline_testing::encode_features(*model, features, c.frames);

  const std::int32_t T = (c.frames + (1 << c.stages) - 1) >> c.stages;  // T' = ceil(T / 2^S)
  const auto d = static_cast<std::int32_t>(model->header.width);
  ASSERT_EQ(model->encoder_work.length, T);
  ASSERT_EQ(out.size(), static_cast<std::size_t>(T) * d);
  EXPECT_TRUE(pipeline_testing::all_finite(out));

  const EncoderLayer& last = model->encoder.back();
  const EncoderWork& w = model->encoder_work;
  const auto K = static_cast<std::int32_t>(c.kernel);
  std::vector<float> expected(static_cast<std::size_t>(d));
  double worst = 0.0;
  for (std::int32_t t = 0; t < T; ++t) {
    std::ranges::fill(expected, 0.0f);
    for (std::int32_t i = 0; i < K; ++i) {
      const std::int32_t source = t + i - K / 2;
      if (source < 0 || source >= T) continue;
      const float* glu = w.widened.data() + static_cast<std::size_t>(source) * 2 * d;  // gated half first
      for (std::int32_t j = 0; j < d; ++j) expected[j] += glu[j] * last.conv_depthwise[static_cast<std::size_t>(i * d + j)];
    }
    rms_norm(expected.data(), last.conv_mid_norm, expected.data(), d, model->kernels.features);
    silu(expected.data(), d, model->kernels.features);
    worst = std::max(worst, pipeline_testing::relative_error(
                                {w.convolved.data() + static_cast<std::size_t>(t) * d, static_cast<std::size_t>(d)},
                                expected));
  }
  EXPECT_LE(worst, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Kernels, EncoderConvolution,
                         ::testing::Values(ConvCase{3, 2, 2, 37}, ConvCase{4, 1, 1, 23}, ConvCase{2, 3, 3, 41},
                                           ConvCase{1, 2, 1, 9}, ConvCase{8, 1, 2, 9}, ConvCase{5, 4, 4, 17}),
                         conv_name);

// One position: the softmax over a single key is 1, so each query head gets
// its key/value head's stored value row (8 bits with one scale per row: at
// most half a step, max|v| / 254, from the float values), then the gate.
TEST(EncoderAttention, OnePositionReturnsItsValueRowPerHead) {
  for (std::uint32_t streams : {1u, 2u}) {
    SCOPED_TRACE(fmt::format("m = {}", streams));
    const ModelShape shape{.encoder_streams = streams, .heads = 4, .kv_heads = 2, .cache_bits = 0, .seed = 5};
    const auto bytes = pipeline_testing::random_archive(shape);
    const auto model = pipeline_testing::load_model(bytes, 2);
    ASSERT_NE(model, nullptr);
    const std::vector<float> out =
        pipeline_testing::encode_features(*model, pipeline_testing::random_features(3, 8, 9), 3);
    ASSERT_EQ(model->encoder_work.length, 1);
    ASSERT_EQ(out.size(), model->header.width);
    EXPECT_TRUE(pipeline_testing::all_finite(out));

    const EncoderWork& w = model->encoder_work;
    const auto dv = static_cast<std::int32_t>(model->header.v_head_size);
    for (std::int32_t h = 0; h < 4; ++h) {
      const float* v = w.values.data() + static_cast<std::size_t>(h / 2) * dv;
      float largest = 0.0f;
      for (std::int32_t i = 0; i < dv; ++i) largest = std::max(largest, std::fabs(v[i]));
      for (std::int32_t i = 0; i < dv; ++i) {
        const std::size_t at = static_cast<std::size_t>(h) * dv + i;
        const float gate = 1.0f / (1.0f + std::exp(-w.gates.data()[at]));
        EXPECT_NEAR(w.attended.data()[at], v[i] * gate, largest / 254.0f * 1.001f + 1e-6f) << "head " << h << " i " << i;
      }
    }
  }
}

TEST(EncoderOutput, NoFramesGiveNoPositions) {
  const auto bytes = pipeline_testing::random_archive(ModelShape{});
  const auto model = pipeline_testing::load_model(bytes, 2);
  ASSERT_NE(model, nullptr);
  (void)pipeline_testing::encode_features(*model, pipeline_testing::random_features(40, 8, 1), 40);
  EXPECT_TRUE(pipeline_testing::encode_features(*model, {}, 0).empty());
  EXPECT_EQ(model->encoder_work.length, 0);
}

}  // namespace
}  // namespace quenta
