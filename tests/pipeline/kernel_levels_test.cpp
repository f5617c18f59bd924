// Every kernel level the processor has gives the same encoder output and the
// same logits as the portable kernels, on the shipped model with the shipped
// self-test clip and on random models with every feature on.
#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/wav/read_file.hpp"
#include "app/wav/wav_reader.hpp"
#include "engine/compute/frontend/frontend.hpp"
#include "engine/compute/kernels/features.hpp"
#include "tests/engine/support/archive_builder.hpp"
#include "tests/pipeline/clip_run.hpp"

namespace quenta {
namespace {

using pipeline_testing::ClipRun;
using pipeline_testing::ModelShape;

// Teacher-forced steps compared.
constexpr std::int32_t kSteps = 20;

// The paths differ only in summation order (and approximate reciprocals or
// exponentials on the wider ones): a few float roundings. But every product
// quantises its activations to 8 bits first, so a rounding that moves a value
// across a quantisation boundary changes it by a whole step, 1/127 of its
// group's largest value, and the network carries that on. So the floor is not
// float rounding but the network's own response to a rounding-sized change:
// the portable run again on features changed by 1e-7 of their value. A kernel
// level may differ from the portable one by at most twice that, plus 1e-3 for
// a model small enough that the nudge flips no code at all (a faulty path is
// off by its whole output, not by a per cent).
constexpr float kNudge = 1e-7f;
constexpr double kFloorFactor = 2.0;

// The levels above portable whose features the processor has.
std::vector<std::pair<std::string, CpuFeatures>> faster_levels() {
  std::vector<std::pair<std::string, CpuFeatures>> out;
  for (const char* name : {"avx2", "avx512", "vnni", "native"}) {
    const CpuFeatures wanted = feature_level(name).value();
    if (intersect(wanted, cpu_features()) == wanted) out.emplace_back(name, wanted);
  }
  return out;
}

struct Errors {
  double encoder = 0.0, logits = 0.0;
};

Errors errors(const ClipRun& run, const ClipRun& reference) {
  Errors e{.encoder = pipeline_testing::relative_error(run.encoder, reference.encoder)};
  for (std::size_t p = 0; p < reference.logits.size(); ++p) {
    EXPECT_EQ(run.logits[p].size(), reference.logits[p].size());
    e.logits = std::max(e.logits, pipeline_testing::relative_error(run.logits[p], reference.logits[p]));
  }
  return e;
}

void expect_same_run(SpeechModel& model, std::size_t batch, std::int32_t first) {
  const auto levels = faster_levels();
  if (levels.empty()) GTEST_SKIP() << "the processor has no kernel level above portable";
  model.kernels.features = CpuFeatures{};
  const std::vector<float> features = model.features.features;
  const ClipRun portable = pipeline_testing::run_clip(model, kSteps, batch, {}, first);
  ASSERT_FALSE(portable.encoder.empty());
  ASSERT_TRUE(pipeline_testing::all_finite(portable.encoder));
  for (std::size_t i = 0; i < features.size(); ++i)
    model.features.features[i] = features[i] * (1.0f + kNudge * std::sin(0.9f * static_cast<float>(i)));
  const Errors floor = errors(pipeline_testing::run_clip(model, kSteps, batch, portable.tokens), portable);
  model.features.features = features;
  std::printf("nudged portable run: encoder %.3g, logits %.3g\n", floor.encoder, floor.logits);

  for (const auto& [name, level] : levels) {
    SCOPED_TRACE(name);
    model.kernels.features = level;
    const Errors e = errors(pipeline_testing::run_clip(model, kSteps, batch, portable.tokens), portable);
    std::printf("%s against portable: encoder %.3g, logits %.3g\n", name.c_str(), e.encoder, e.logits);
    EXPECT_LE(e.encoder, kFloorFactor * floor.encoder + 1e-3);
    EXPECT_LE(e.logits, kFloorFactor * floor.logits + 1e-3);
  }
}

TEST(KernelLevels, ShippedModelOnTheSelfTestClip) {
  const auto bytes = orrin::wav::read_whole_file(ORRIN_SHIPPED_ARCHIVE);
  ASSERT_TRUE(bytes) << bytes.error();
  const auto model = pipeline_testing::load_model(*bytes, 2);
  ASSERT_NE(model, nullptr);
  const auto samples = orrin::wav::read_wav_file(ORRIN_SELF_TEST_WAV);
  ASSERT_TRUE(samples) << samples.error();
  compute_features(model->front_end, samples->data(), samples->size(), model->features, model->kernels.parallel);
  ASSERT_GT(model->features.frame_count, 0);
  expect_same_run(*model, 2, model->tokenizer.start_id());
}

class RandomModelLevels : public ::testing::TestWithParam<std::uint32_t> {};

// Three streams, the short convolution, n-gram memories, local and global
// layers; 8-bit caches and mixed projection codes at one stem depth, 4-bit
// caches and one code (the fused single-row products) at the other.
TEST_P(RandomModelLevels, EveryFeatureOn) {
  const std::uint32_t stages = GetParam();
  const ModelShape shape{.stem_stages = stages, .mel_bins = 20, .encoder_layers = 2, .encoder_streams = 3,
                         .decoder_layers = 3, .decoder_streams = 3, .heads = 4, .kv_heads = 2, .conv_taps = 3,
                         .memories = 2, .local_window = 6, .global_mask = 0b010,
                         .cache_bits = stages == 1 ? 0u : 4u,
                         .projection_code = stages == 1 ? std::nullopt : std::optional<std::int32_t>(4),
                         .seed = 40 + stages};
  const auto bytes = pipeline_testing::random_archive(shape);
  const auto model = pipeline_testing::load_model(bytes, 2);
  ASSERT_NE(model, nullptr);
  model->features.features = pipeline_testing::random_features(83, 20, stages);
  model->features.frame_count = 83;
  expect_same_run(*model, 3, 1);
}

INSTANTIATE_TEST_SUITE_P(StemStages, RandomModelLevels, ::testing::Values(1u, 3u),
                         [](const auto& info) { return fmt::format("S{}", info.param); });

}  // namespace
}  // namespace quenta
