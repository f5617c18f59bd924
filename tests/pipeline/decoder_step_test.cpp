// The decoder step on a small random model with every feature on (three
// streams, the short convolution, two n-gram memories, a local layer between
// two global ones), with 8-bit caches and mixed projection codes, and with
// 4-bit caches and one code (the fused single-row products): the first
// position, copies, jumps in position, batches and the cross-attention
// probabilities.
#include "engine/compute/decoder/decoder_step.hpp"

#include <numeric>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/pipeline/clip_run.hpp"

namespace quenta {
namespace {

using pipeline_testing::Decoding;
using pipeline_testing::ModelShape;

constexpr std::int32_t kLocalWindow = 4;

class DecoderStep : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override {
    const ModelShape shape{.decoder_layers = 3, .decoder_streams = 3, .heads = 4, .kv_heads = 2, .conv_taps = 3,
                           .memories = 2, .local_window = kLocalWindow, .global_mask = 0b101,
                           .cache_bits = GetParam(),
                           .projection_code = GetParam() == 4 ? std::optional<std::int32_t>(4) : std::nullopt,
                           .seed = 21 + GetParam()};
    bytes_ = pipeline_testing::random_archive(shape);
    model_ = pipeline_testing::load_model(bytes_, 2);
    ASSERT_NE(model_, nullptr);
    ASSERT_EQ(model_->memory.windows.local_window, kLocalWindow);
    encoder_output_ = pipeline_testing::encode_features(*model_, pipeline_testing::random_features(37, 8, 3), 37);
    decoding_ = std::make_unique<Decoding>(*model_, encoder_output_);
  }

  std::int32_t token(std::int32_t p) const { return (p * 37 + 11) % decoding_->vocabulary(); }

  // Feeds tokens 0 ... n-1 to hypothesis i alone; the logits of every step.
  std::vector<std::vector<float>> run(std::size_t i, std::int32_t n) {
    std::vector<std::vector<float>> out;
    for (std::int32_t p = 0; p < n; ++p) out.push_back(decoding_->step({i}, p, token(p)));
    return out;
  }

  std::vector<std::uint8_t> bytes_;
  std::unique_ptr<SpeechModel> model_;
  std::vector<float> encoder_output_;
  std::unique_ptr<Decoding> decoding_;
};

// At p = 0 only position 0 counts: n-gram slots of order above one are zero,
// the short convolution reads zeros and the only key is position 0, so a
// cache block full of an earlier utterance changes nothing.
TEST_P(DecoderStep, FirstPositionIgnoresAnEarlierUtterance) {
  const std::vector<float> fresh = decoding_->step({0}, 0, token(0));
  ASSERT_EQ(fresh.size(), static_cast<std::size_t>(decoding_->vocabulary()));
  EXPECT_TRUE(pipeline_testing::all_finite(fresh));
  for (std::int32_t p = 1; p < 11; ++p) (void)decoding_->step({0}, p, (p * 53 + 7) % decoding_->vocabulary());
  decoding_->restart();
  EXPECT_EQ(decoding_->step({0}, 0, token(0)), fresh);
}

// The last lookup's concatenated slots: slot 0 is a unigram, slot 1 a trigram
// that has no tokens to hash before p = 2.
TEST_P(DecoderStep, NgramSlotsOfHigherOrderAreZeroBeforeTheirFirstFullNgram) {
  for (std::int32_t p = 0; p < 4; ++p) {
    SCOPED_TRACE(fmt::format("p = {}", p));
    (void)decoding_->step({0}, p, token(p));
    const std::span<const float> entry(model_->decoder_work.memory_entry.data(), 64);
    const auto nonzero = [](std::span<const float> s) { return std::ranges::any_of(s, [](float v) { return v != 0.0f; }); };
    EXPECT_TRUE(nonzero(entry.subspan(0, 32)));
    EXPECT_EQ(nonzero(entry.subspan(32, 32)), p >= 2);
  }
}

// Past the local window's first wrap-around, a copy for every position so far
// keeps stepping like its source. (The second step at one position fills its
// rotary row directly instead of by angle addition from the row before: a
// rounding apart, hence the tolerance.)
TEST_P(DecoderStep, CopiedHypothesisStepsLikeItsSource) {
  (void)run(0, 2 * kLocalWindow + 1);
  const std::int32_t n = 2 * kLocalWindow + 1;
  const std::size_t copy = decoding_->branch(0, n);
  for (std::int32_t p = n; p < n + 3; ++p) {
    const std::vector<float> source = decoding_->step({0}, p, token(p));
    EXPECT_LE(pipeline_testing::relative_error(decoding_->step({copy}, p, token(p)), source), 1e-5) << "p = " << p;
  }
}

// A hypothesis stepped at a position other than its own count starts the
// short convolution again from zeros: it matches a copy whose state was
// cleared by hand, and differs from one whose stale state was kept.
TEST_P(DecoderStep, JumpInPositionResetsTheShortConvolution) {
  struct Jump {
    std::int32_t from, to;
  };
  for (const Jump j : {Jump{5, 7}, Jump{5, 0}, Jump{3, 2}}) {
    SCOPED_TRACE(fmt::format("{} -> {}", j.from, j.to));
    decoding_->restart();
    (void)run(0, j.from);
    const std::size_t jumped = decoding_->branch(0, j.from);
    const std::size_t cleared = decoding_->branch(0, j.from);
    const std::size_t stale = decoding_->branch(0, j.from);
    ASSERT_EQ(decoding_->state(jumped).positions, j.from);
    std::ranges::fill(decoding_->state(cleared).conv_state, 0.0f);
    decoding_->state(cleared).positions = j.to;
    decoding_->state(stale).positions = j.to;  // no jump seen: the old state stays

    const std::vector<float> expected = decoding_->step({cleared}, j.to, token(j.to));
    EXPECT_EQ(decoding_->step({jumped}, j.to, token(j.to)), expected);
    EXPECT_NE(decoding_->step({stale}, j.to, token(j.to)), expected);
    EXPECT_EQ(decoding_->state(jumped).positions, j.to + 1);
  }
}

// Identical hypotheses get identical logits whatever their row in the batch,
// and the batch (several-row products) matches one hypothesis alone (the
// fused single-row products) up to summation order: a different order can
// move an activation across an 8-bit step, which later layers carry on, so
// that bound is a per cent, far below what a row reading another's state
// gives.
TEST_P(DecoderStep, IdenticalHypothesesInOneBatchGetIdenticalLogits) {
  const std::int32_t p = 6;
  (void)run(0, p);
  std::vector<std::size_t> batch{0};
  for (int i = 0; i < 4; ++i) batch.push_back(decoding_->branch(0, p));
  const std::size_t alone = decoding_->branch(0, p);
  const std::vector<float> single = decoding_->step({alone}, p, token(p));
  const std::vector<float> rows = decoding_->step(batch, p, token(p));
  const auto V = static_cast<std::size_t>(decoding_->vocabulary());
  ASSERT_EQ(rows.size(), batch.size() * V);
  for (std::size_t b = 0; b < batch.size(); ++b) {
    const std::span<const float> row(rows.data() + b * V, V);
    EXPECT_LE(pipeline_testing::relative_error(row, single), 2e-2) << "row " << b;
    EXPECT_LE(pipeline_testing::relative_error(row, {rows.data(), V}), 1e-6) << "row " << b;
  }
}

// Rows of one batch stay apart: three hypotheses with histories of their own
// get, stepped together, the logits each gets stepped alone (a row reading
// another row's cache, conv state or n-gram keys shows here, not with
// identical rows).
TEST_P(DecoderStep, DistinctHypothesesInOneBatchGetTheirOwnLogits) {
  const std::int32_t p = 2 * kLocalWindow;
  const std::vector<std::size_t> batch{0, decoding_->branch(0, 0), decoding_->branch(0, 0)};
  const auto history = [&](std::int32_t q, std::size_t r) {
    return static_cast<std::int32_t>((q * 37 + 11 + 101 * r) % static_cast<std::size_t>(decoding_->vocabulary()));
  };
  for (std::int32_t q = 0; q < p; ++q)
    (void)decoding_->step(batch, q, std::vector{history(q, 0), history(q, 1), history(q, 2)});
  std::vector<std::size_t> alone;
  for (std::size_t i : batch) alone.push_back(decoding_->branch(i, p));
  const std::vector<std::int32_t> next{history(p, 0), history(p, 1), history(p, 2)};
  const std::vector<float> together = decoding_->step(batch, p, next);
  const auto V = static_cast<std::size_t>(decoding_->vocabulary());
  for (std::size_t r = 0; r < batch.size(); ++r) {
    const std::vector<float> own = decoding_->step({alone[r]}, p, next[r]);
    EXPECT_LE(pipeline_testing::relative_error({together.data() + r * V, V}, own), 1e-5) << "row " << r;
    if (r > 0) {
      EXPECT_GT(pipeline_testing::relative_error({together.data() + r * V, V}, {together.data(), V}), 1e-3);
    }
  }
}

// Each row appends, for the layers from floor(L/2) on (2 of L = 3), H blocks
// of T' probabilities over the encoder positions, each summing to 1.
TEST_P(DecoderStep, AttentionOutHoldsOneDistributionPerUpperLayerRowAndHead) {
  const std::int32_t p = 3;
  (void)run(0, p);
  const std::size_t other = decoding_->branch(0, p);
  std::vector<float> attention{42.0f};  // appended to, not replaced
  (void)decoding_->step({0, other}, p, token(p), &attention);
  const auto positions = encoder_output_.size() / model_->header.width;
  const std::size_t blocks = 2 * 2 * model_->header.heads;  // layers x rows x heads
  ASSERT_EQ(attention.size(), 1 + blocks * positions);
  EXPECT_EQ(attention[0], 42.0f);
  for (std::size_t k = 0; k < blocks; ++k) {
    const std::span<const float> block(attention.data() + 1 + k * positions, positions);
    EXPECT_TRUE(std::ranges::all_of(block, [](float v) { return v >= 0.0f && v <= 1.0f; }));
    EXPECT_NEAR(std::accumulate(block.begin(), block.end(), 0.0), 1.0, 1e-5) << "block " << k;
  }
  // The two rows are one hypothesis twice: the same probabilities (layer 1 row 0 against row 1).
  const std::size_t row = model_->header.heads * positions;
  for (std::size_t i = 0; i < row; ++i) EXPECT_NEAR(attention[1 + i], attention[1 + row + i], 1e-6);
}

// A lookup concatenates the G slots of W values into one row of the width d.
// An archive with G x W other than d is read as the first d values, zeros
// past the slots: it decodes without writing past the row (AddressSanitizer
// watches) and gives finite logits.
TEST(NgramMemoryShape, SlotsThatDoNotTileTheWidthStayInsideTheRow) {
  for (const std::uint32_t slots : {1u, 2u, 4u}) {
    SCOPED_TRACE(fmt::format("{} slots of 32 for a width of 64", slots));
    testing::SpeechArchiveLayout layout = testing::speech_layout(3, 2);
    layout.header.memory_slots = slots;
    layout.header.memory_groups = slots == 1 ? 1 : 2;
    const auto bytes = testing::speech_archive(layout).build();
    const auto model = pipeline_testing::load_model(bytes, 2);
    ASSERT_NE(model, nullptr);
    model->features.features = pipeline_testing::random_features(24, 8, slots);
    model->features.frame_count = 24;
    const pipeline_testing::ClipRun run = pipeline_testing::run_clip(*model, 4, 2);
    for (const auto& logits : run.logits) EXPECT_TRUE(pipeline_testing::all_finite(logits));
  }
}

INSTANTIATE_TEST_SUITE_P(CacheBits, DecoderStep, ::testing::Values(0u, 4u),
                         [](const auto& info) { return fmt::format("J{}", info.param); });

}  // namespace
}  // namespace quenta
