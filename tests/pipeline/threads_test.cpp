// The pool's thread count changes only who computes what: every parallel loop
// of the encoder and the decoder step writes disjoint rows, so one thread and
// several give the same bits.
#include <gtest/gtest.h>

#include "tests/pipeline/clip_run.hpp"

namespace quenta {
namespace {

using pipeline_testing::ModelShape;

TEST(PipelineThreads, OneAndSeveralThreadsGiveTheSameOutputs) {
  const ModelShape shape{.stem_stages = 3, .mel_bins = 20, .encoder_layers = 2, .encoder_streams = 3,
                         .decoder_layers = 3, .decoder_streams = 3, .heads = 4, .kv_heads = 2, .conv_taps = 3,
                         .memories = 2, .local_window = 4, .global_mask = 0b001, .seed = 77};
  const auto bytes = pipeline_testing::random_archive(shape);
  const auto features = pipeline_testing::random_features(150, 20, 8);
  std::vector<pipeline_testing::ClipRun> runs;
  for (std::int32_t threads : {1, 4}) {
    const auto model = pipeline_testing::load_model(bytes, threads);
    ASSERT_NE(model, nullptr);
    model->features.features = features;
    model->features.frame_count = 150;
    runs.push_back(pipeline_testing::run_clip(*model, 8, 5, runs.empty() ? std::vector<std::int32_t>{}
                                                                         : runs.front().tokens));
  }
  EXPECT_EQ(runs[0].encoder, runs[1].encoder);
  EXPECT_EQ(runs[0].logits, runs[1].logits);
}

}  // namespace
}  // namespace quenta
