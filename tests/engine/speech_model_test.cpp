#include "engine/model/speech_model.hpp"

#include <cmath>
#include <cstring>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/compute/kernels/half.hpp"
#include "engine/compute/kernels/dequantize.hpp"
#include "tests/engine/support/archive_builder.hpp"

namespace quenta {
namespace {

using testing::SpeechArchiveLayout;

// Runs the whole load sequence: copy the bytes, load the tensors, then the vocabulary. A failure
// at any step gives nullptr, so a negative test shows that the archive was refused but not which
// step refused it.
std::unique_ptr<SpeechModel> load(const std::vector<std::uint8_t>& bytes) {
  auto model = std::make_unique<SpeechModel>(2);
  auto copy = ArchiveCopy::of(bytes);
  if (!copy || !model->load(std::move(*copy)) || !model->load_vocabulary()) return nullptr;
  return model;
}

std::unique_ptr<SpeechModel> load(const SpeechArchiveLayout& layout) {
  return load(testing::speech_archive(layout).build());
}

TEST(SpeechModelLoad, SmallRandomArchiveBuildsEveryTable) {
  const SpeechArchiveLayout layout = testing::speech_layout();
  const auto model = load(layout);
  ASSERT_NE(model, nullptr);
  const SpeechModel& m = *model;
  const std::uint32_t V = layout.header.vocab_size;

  EXPECT_EQ(m.params.first_language, static_cast<std::int32_t>(V - 7));
  EXPECT_EQ(m.params.encoder_layers, 1);
  EXPECT_EQ(m.params.fft_size, 16);
  EXPECT_EQ(m.layer_span, 24);
  EXPECT_EQ(m.decoder.size(), 2u);
  EXPECT_EQ(m.encoder.size(), 1u);
  EXPECT_EQ(m.memories.size(), 1u);
  EXPECT_TRUE(m.decoder[0].short_conv.empty());

  // Views: the embedding and its group scales (one group per row of 64).
  EXPECT_EQ(m.token_embedding.rows, static_cast<std::int32_t>(V));
  EXPECT_EQ(m.token_embedding.code, 2);
  ASSERT_NE(m.token_embedding.scales, nullptr);
  EXPECT_EQ(m.group_scales[0].size(), V);
  EXPECT_EQ(m.token_embedding.scales[0], half_to_float(m.token_embedding.half_scale(0)));
  EXPECT_GT(m.token_embedding.scales[V - 1], 0.0f);
  for (const DecoderLayer& d : m.decoder) {
    for (const QuantMatrix* w : {&d.wq, &d.wk, &d.wv, &d.wg, &d.wo, &d.wq_cross, &d.wo_cross}) {
      EXPECT_NE(w->scales, nullptr);
    }
    EXPECT_NE(d.attn_norm, nullptr);
    EXPECT_NE(d.cross_post_norm, nullptr);
  }
  EXPECT_EQ(m.decoder[1].wo.code, 1);
  EXPECT_EQ(m.memories[0].taps.size(), 2u * 64u);
  EXPECT_EQ(m.encoder[0].conv_depthwise.size(), 3u * 64u);
  EXPECT_EQ(m.stem_pointwise.size(), 1u);
  EXPECT_EQ(m.stem_projection.columns, 2 * 4) << "8 bins halved twice, 4 channels";

  // Feed-forward arena: rows L + 2E, values widened from the archive.
  EXPECT_EQ(m.ffn_arena.size(), m.ffn_row_floats * (2 + 2));
  const FeedForwardRecord& f = m.encoder[0].ffn2;
  EXPECT_EQ(f.a, 8);
  EXPECT_EQ(f.b, 8);
  EXPECT_EQ(f.router[5], half_to_float(f.router_half[5]));
  EXPECT_EQ(f.perm_up, m.perm_up.data());
  EXPECT_EQ(m.perm_up[0], 3);
  EXPECT_EQ(m.perm_mid[0], static_cast<std::int32_t>((63 * 7 + 3) % 64));

  // Level tables, cache codebook and rotary tables.
  EXPECT_EQ(m.cache_bits, 4);
  ASSERT_TRUE(m.cache_codebook.has_value());
  EXPECT_FLOAT_EQ(m.cache_codebook->thresholds[0],
                  (layout.header.codebook[12] + layout.header.codebook[13]) * 0.70710677f);
  EXPECT_FLOAT_EQ(m.levels.levels[30], 1.2240064f / std::sqrt(128.0f));
  EXPECT_EQ(m.levels.of(4).u8[0], static_cast<std::uint8_t>(m.levels.of(4).q8[0] ^ 0x80));
  EXPECT_EQ(m.kernels.levels, &m.levels);
  ASSERT_EQ(m.rotary.inv_freq.size(), 16u);
  EXPECT_FLOAT_EQ(m.rotary.inv_freq[1], std::pow(10000.0f, -2.0f / 32.0f));
  EXPECT_FLOAT_EQ(m.rotary.cos_step[1], std::cos(m.rotary.inv_freq[1]));

  // Stream mixing: 8-bit rows of the dequantised projections.
  const DecoderLayer& layer1 = m.decoder[1];
  EXPECT_EQ(layer1.mix.streams, 2);
  EXPECT_EQ(layer1.mix.proj_pre, m.decoder_mix_rows.pre.data() + 2 * (2 * 64));
  const QuantMatrix pre = quant_matrix_view(m.entries[2 * 24 + 7].data, 4, 128, m.entries[2 * 24 + 7].code);
  QuantMatrix pre_scaled = pre;
  pre_scaled.scales = m.group_scales[2 * 24 + 7].data();
  std::vector<float> row(128);
  dequantize_row(m.levels, pre_scaled, 3, row.data());
  float largest = 0.0f;
  for (float v : row) largest = std::max(largest, std::fabs(v));
  EXPECT_FLOAT_EQ(m.decoder_mix_rows.pre_scales[3], largest / 127.0f);
  for (int i = 0; i < 128; ++i) {
    EXPECT_EQ(m.decoder_mix_rows.pre[3 * 128 + i], std::lroundf(row[i] / (largest / 127.0f))) << i;
  }

  // Load-time state for the other compute parts.
  EXPECT_GE(m.memory.windows.global_window, 1);
  EXPECT_EQ(m.front_end.hann_window.size(), 16u);
  EXPECT_EQ(m.front_end.mel_filterbank.size(), 9u * 8u);
  EXPECT_EQ(m.tokenizer.size(), static_cast<std::int32_t>(V));
  EXPECT_EQ(m.languages, testing::kLirraLanguages);
}

// The kernels read quantised matrices in place with 64-byte loads: the
// writer's 64-byte data alignment must survive the copy into the engine.
TEST(SpeechModelLoad, QuantisedMatricesKeepTheArchiveAlignment) {
  auto archive = testing::speech_archive(testing::speech_layout());
  // The builder aligns to 16 bytes by default, which would not guarantee the property under test.
  archive.alignment = 64;
  const auto model = load(archive.build());
  ASSERT_NE(model, nullptr);
  const auto aligned = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; };
  int matrices = 0;
  for (const TensorEntry& e : model->entries) {
    if (e.kind != TensorKind::quantized) continue;
    ++matrices;
    EXPECT_TRUE(aligned(e.data)) << "entry at file offset " << e.offset;
  }
  // Guards against a loop that matched nothing. This layout has 39 quantised entries, so the bound
  // leaves room for modest changes to it.
  EXPECT_GT(matrices, 20);
  EXPECT_TRUE(aligned(model->token_embedding.codes));
  EXPECT_TRUE(aligned(model->decoder[1].wo.codes));
  EXPECT_TRUE(aligned(model->encoder[0].conv_in.codes));
  EXPECT_TRUE(aligned(model->stem_projection.codes));
}

TEST(SpeechModelLoad, ShortConvolutionLayout) {
  auto layout = testing::speech_layout(3);
  const auto model = load(layout);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->layer_span, 27);
  // Three taps each for queries (2 heads of 32), keys and values (one head of 32 each) are stored
  // together. Their three extra tensors raise the layer span from 24 to 27.
  EXPECT_EQ(model->decoder[0].short_conv.size(), 3u * (64 + 32 + 32));
  layout.header.conv_taps = 1;
  EXPECT_EQ(load(layout), nullptr) << "M = 1";
}

TEST(SpeechModelLoad, CacheCodeWidth) {
  auto layout = testing::speech_layout();
  layout.header.cache_code_bits = 3;
  EXPECT_EQ(load(layout)->cache_bits, 3);
  // An unsupported cache setting does not refuse the archive. The model still loads, with a code
  // width of 0 and no codebook, and the 8-bit case below ends at width 0 too.
  layout.header.v_head_size = 96;
  const auto model = load(layout);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->cache_bits, 0) << "Dv = 96 is not a power of two";
  EXPECT_FALSE(model->cache_codebook.has_value());
  layout.header.v_head_size = 32;
  layout.header.cache_code_bits = 8;
  EXPECT_EQ(load(layout)->cache_bits, 0);
}

TEST(SpeechModelLoad, StemProjectionWidthFollowsMelBinsAndStages) {
  auto layout = testing::speech_layout();
  // Each stage halves the bins, so 80 becomes 40 and then 20, and the projection reads those 20
  // bins for each of 4 channels.
  layout.hyper[8] = 80.0f;
  layout.hyper[7] = 2.0f;
  const auto model = load(layout);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->stem_projection.rows, 64);
  EXPECT_EQ(model->stem_projection.columns, 20 * 4);
  layout.hyper[7] = 3.0f;  // 80 -> 40 -> 20 -> 10
  EXPECT_EQ(load(layout)->stem_projection.columns, 10 * 4);
}

// One edit to a fresh layout and whether the result should load. Accepted neighbours of refused
// values pin the limits from both sides.
struct BrokenCase {
  const char* name;
  std::function<void(SpeechArchiveLayout&)> edit;
  bool loads;
};

TEST(SpeechModelLoad, Checks) {
  // The tensors are generated after the edit, so a case such as E 0 or R' 9 has matching shapes
  // and fails on the value itself. Lowering the language id by one points at 263, the last
  // ordinary word. Permutation entries need not be whole or distinct: 2.7 repeated 64 times loads,
  // but values outside 0 to 63 and NaN do not.
  const std::vector<BrokenCase> cases = {
      {"window 400, N 512", [](auto& s) { s.hyper[10] = 512; s.hyper[11] = 400; }, true},
      {"N 2048", [](auto& s) { s.hyper[10] = 2048; s.hyper[11] = 400; }, false},
      {"N 384", [](auto& s) { s.hyper[10] = 384; s.hyper[11] = 300; }, false},
      {"window above N", [](auto& s) { s.hyper[11] = 32; }, false},
      {"window 1", [](auto& s) { s.hyper[11] = 1; }, false},
      {"h[1] = 2", [](auto& s) { s.hyper[1] = 2; }, false},
      {"language id 0", [](auto& s) { s.hyper[2] = 0; }, false},
      {"language id V", [](auto& s) { s.hyper[2] = static_cast<float>(s.header.vocab_size); }, false},
      {"language id below the language tokens", [](auto& s) { s.hyper[2] -= 1; }, false},
      {"E 0", [](auto& s) { s.hyper[3] = 0; }, false},
      {"E 2", [](auto& s) { s.hyper[3] = 2; }, true},
      {"R' 9", [](auto& s) { s.hyper[4] = 9; }, false},
      {"R' 1", [](auto& s) { s.hyper[4] = 1; }, true},
      {"G 5", [](auto& s) { s.hyper[7] = 5; }, false},
      {"G 1", [](auto& s) { s.hyper[7] = 1; }, true},
      {"hop 0", [](auto& s) { s.hyper[12] = 0; }, false},
      {"E NaN", [](auto& s) { s.hyper[3] = std::nanf(""); }, false},
      {"extra tensor before the vocabulary", [](auto& s) { s.extra_tensor_before_vocabulary = true; }, false},
      {"tokenizer count V", [](auto& s) { s.header.tokenizer_tokens = s.header.vocab_size; }, true},
      {"tokenizer count below V", [](auto& s) { s.header.tokenizer_tokens = s.header.vocab_size - 1; }, false},
      {"no memories", [](auto& s) { s = testing::speech_layout(0, 0); }, true},
      {"three memories", [](auto& s) { s = testing::speech_layout(0, 3); }, true},
      {"perm S - 1", [](auto& s) { s.perm_up = std::vector<float>(64, 63.0f); }, true},
      {"perm repeated and fractional", [](auto& s) { s.perm_up = std::vector<float>(64, 2.7f); }, true},
      {"perm S", [](auto& s) { auto p = std::vector<float>(64, 0.0f); p[5] = 64; s.perm_up = p; }, false},
      {"perm -1", [](auto& s) { auto p = std::vector<float>(64, 0.0f); p[63] = -1; s.perm_up = p; }, false},
      {"perm NaN", [](auto& s) { auto p = std::vector<float>(64, 0.0f); p[0] = std::nanf(""); s.perm_up = p; }, false},
      {"vocabulary count differs", [](auto& s) { s.vocabulary.tokens.push_back({"x", 0, 0}); }, false},
      {"language token malformed", [](auto& s) { s.vocabulary.tokens.back().text = "<|p"; }, false},
  };
  for (const auto& c : cases) {
    // Starts from a new layout each time, so edits cannot add up across cases.
    SpeechArchiveLayout layout = testing::speech_layout();
    c.edit(layout);
    EXPECT_EQ(load(layout) != nullptr, c.loads) << c.name;
  }
}

TEST(SpeechModelLoad, DirectoryEdits) {
  const auto builder = testing::speech_archive(testing::speech_layout());
  ASSERT_NE(load(builder.build()), nullptr);

  auto wrong_shape = builder;
  // Tensor 0 is the embedding, so index 1 is the first tensor of decoder layer 0.
  wrong_shape.tensors[1] = testing::half_tensor({32}, std::vector<float>(32, 1.0f));  // attn_norm of W = 64
  EXPECT_EQ(load(wrong_shape.build()), nullptr);

  auto wrong_kind = builder;
  // Keeps the right shape and changes only the element kind, so the kind check is tested apart
  // from the shape check.
  wrong_kind.tensors[1] = testing::single_tensor({64}, std::vector<float>(64, 1.0f));
  EXPECT_EQ(load(wrong_kind.build()), nullptr);

  // Codes the kernels have no levels for are refused.
  auto wide_code = builder;
  std::mt19937 rng(4);
  wide_code.tensors[0] = testing::quantized_tensor(wide_code.header.vocab_size, 64, 6, rng);
  EXPECT_EQ(load(wide_code.build()), nullptr);

  // Layer counts far beyond the directory fail the count check, before any
  // allocation follows them.
  for (float encoder_layers : {3e9f, 1e6f}) {
    auto huge = testing::speech_layout();
    auto hyper_only = testing::speech_archive(huge);
    // Index 65 holds the hyperparameters: embedding, 48 layer tensors, 9 side tensors, 2
    // permutations, 4 memory tensors and the final norm come before it. A layout with more or
    // fewer memories or taps would move it, hence the size check on the next line.
    auto& hyper = hyper_only.tensors[2 * 24 + 13 + 4];
    ASSERT_EQ(hyper.data.size(), 52u);
    // Byte 12 is hyperparameter 3, the encoder layer count. Patching the finished tensor leaves
    // the directory sized for one layer. 3e9 exceeds a signed 32-bit integer while 1e6 fits, so
    // both ranges are tried.
    std::memcpy(hyper.data.data() + 12, &encoder_layers, 4);
    EXPECT_EQ(load(hyper_only.build()), nullptr) << encoder_layers;
  }

  auto no_vocabulary = builder;
  // The vocabulary is the last tensor that speech_archive pushes.
  no_vocabulary.tensors.pop_back();
  EXPECT_EQ(load(no_vocabulary.build()), nullptr);

  auto two_vocabularies = builder;
  // Three bytes are shorter than the 24-byte start of a vocabulary blob, so a successful load
  // shows that this entry was not parsed as one.
  two_vocabularies.tensors.push_back(testing::raw_tensor({1, 2, 3}));
  EXPECT_NE(load(two_vocabularies.build()), nullptr) << "the first raw entry is the vocabulary";
}

}  // namespace
}  // namespace quenta
