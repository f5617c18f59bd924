// Encoder cache and cross-attention memory; a copied sequence attends as its
// source.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "engine/compute/memory/attention_cache.hpp"
#include "engine/compute/kernels/attention.hpp"
#include "engine/compute/kernels/linear.hpp"
#include "engine/compute/kernels/norm.hpp"
#include "engine/compute/memory/sequence_memory.hpp"
#include "tests/blocks/decoder_fixture.hpp"
#include "tests/blocks/threaded_parallel.hpp"
#include "tests/kernels/fixtures.hpp"

namespace quenta {
namespace {

// Checks the encoder cache, the cross-attention memory and the copying of sequences against values
// the test works out itself. Expected keys and values are rebuilt from the same encoded rows with
// the public kernels, then compared with what attention reads back through a cache view. The
// sequence test fills a decoder memory position by position, records what each head attends to,
// and demands the same answers from a copy after its source is gone. The last two tests run with 0
// and 4 cache bits, because the bit count selects which arrays and codebook are in play.
TEST(AttentionCache, SizingUsesTheArraysOfTheCodeWidth) {
  PipelineCaches caches;
  caches.shape = CacheShape{32, 16, 0};
  AttentionCache& cache = encoder_cache(caches, 2, 20);
  EXPECT_EQ(cache.capacity, 20);
  EXPECT_EQ(cache.capacity16, 32);
  CacheView v = cache.view();
  ASSERT_NE(v.keys8, nullptr);
  ASSERT_NE(v.values8_t, nullptr);
  EXPECT_EQ(v.key_codes, nullptr);
  EXPECT_EQ(v.transposed_stride, 32);
  EXPECT_EQ(v.heads, 2);
  EXPECT_EQ(v.dk, 32);
  // Capacity 20 and capacity 18 both round up to 32, so the second request covers the same 2 * 16
  // * 32 bytes. Filling them with 9 first makes any byte that is not cleared visible.
  std::memset(v.values8_t, 9, 2 * 16 * 32);
  v = encoder_cache(caches, 2, 18).view();  // reused storage is cleared again
  for (int i = 0; i < 2 * 16 * 32; ++i) ASSERT_EQ(v.values8_t[i], 0);

  // The same PipelineCaches changes from 8-bit storage to codes here. The view must then expose
  // the code arrays and a null keys8, so that readers can tell the formats apart by which pointers
  // are set.
  caches.shape = CacheShape{32, 16, 3};
  v = encoder_cache(caches, 4, 10).view();
  EXPECT_NE(v.key_codes, nullptr);
  EXPECT_NE(v.value_codes, nullptr);
  EXPECT_EQ(v.keys8, nullptr);
  EXPECT_EQ(v.heads, 4);
}

TEST(CrossMemory, PositionCode) {
  const std::int32_t d = 8;
  // The rows start at 1 rather than 0, so an implementation that overwrites them instead of adding
  // to them fails.
  std::vector<float> rows(3 * d, 1.0f);
  const float gain = 0.5f;
  add_position_code(testing::threaded_parallel(), rows.data(), 3, d, gain);
  // The gain passes through a sigmoid: 0.5 gives a gate of about 0.622. At t = 0 the sine half
  // therefore stays at 1, while the cosine half becomes about 1.622.
  const double gate = 1.0 / (1.0 + std::exp(-0.5));
  for (std::int32_t t = 0; t < 3; ++t) {
    for (std::int32_t i = 0; i < d / 2; ++i) {
      // The divisor is d / 2 - 1 = 3, so the four frequencies run from 1 down to exactly 1 /
      // 10000.
      const double omega = std::exp(-i * std::log(10000.0) / (d / 2 - 1));
      EXPECT_NEAR(rows[t * d + i], 1.0 + gate * std::sin(t * omega), 1e-6);
      EXPECT_NEAR(rows[t * d + d / 2 + i], 1.0 + gate * std::cos(t * omega), 1e-6);
    }
  }
  std::vector<float> narrow(2 * 2, 0.0f);  // one frequency: no 0/0
  add_position_code(Parallel{}, narrow.data(), 2, 2, 0.0f);
  // With d / 2 = 1 the single frequency is 1, and a gain of 0 gives a gate of 0.5. Row 1 is the
  // one checked.
  EXPECT_FLOAT_EQ(narrow[2], 0.5f * std::sin(1.0f));
  EXPECT_FLOAT_EQ(narrow[3], 0.5f * std::cos(1.0f));
}

// A kernel context over the fixture codebook, optionally with a J-bit cache.
struct Context {
  // ctx keeps pointers to levels and codebook, so both must stay in place for as long as ctx is
  // used. A copied Context would still point into the original.
  LevelTables levels = build_level_tables(test::codebook());
  std::optional<CacheCodebook> codebook;
  KernelContext ctx;
  explicit Context(int bits) {
    ctx.levels = &levels;
    // With 0 bits no codebook is built and ctx.cache keeps its default.
    if (bits != 0) {
      codebook = build_cache_codebook(levels, bits);
      ctx.cache = &*codebook;
    }
    ctx.parallel = testing::threaded_parallel();
  }
};

TEST(CrossMemory, EveryLayerHoldsNormalisedKeysAndValuesOfEveryHead) {
  const std::int32_t d = 128, heads = 4, dk = 32, dv = 16, t_count = 7;
  for (int bits : {0, 4}) {
    Context c(bits);
    test::OwnedMatrix wk0(heads * dk, d, 4, 1), wv0(heads * dv, d, 4, 2), wk1(heads * dk, d, 2, 3),
        wv1(heads * dv, d, 2, 4);
    // Norm weights are raw binary16 values. They differ between the layers, as do the matrices, so
    // mixing up two layers changes the result.
    std::vector<std::uint16_t> norm0(dk, 0), norm1(dk, test::float_to_half(0.5f));
    const CrossLayerWeights layers[] = {{&wk0.view, &wv0.view, norm0.data()}, {&wk1.view, &wv1.view, norm1.data()}};
    const std::vector<float> encoded = test::random_floats(t_count * d, 5);
    PipelineCaches caches;
    caches.shape = CacheShape{dk, dv, bits};
    prepare_cross_memory(c.ctx, caches, layers, -0.3f, encoded.data(), t_count, d, heads);
    ASSERT_EQ(caches.cross.size(), 2u);

    // The position code is added once and the result feeds both layers. Only the keys are
    // normalised afterwards; the values are compared as they leave the linear step.
    std::vector<float> positioned = encoded;
    add_position_code(Parallel{}, positioned.data(), t_count, d, -0.3f);
    for (std::size_t l = 0; l < 2; ++l) {
      std::vector<float> keys(t_count * heads * dk), values(t_count * heads * dv);
      linear(c.ctx, positioned.data(), *layers[l].keys, keys.data(), t_count);
      linear(c.ctx, positioned.data(), *layers[l].values, values.data(), t_count);
      const CacheView view = caches.cross[l].view();
      EXPECT_EQ(view.heads, heads);
      for (std::int32_t t = 0; t < t_count; ++t) {
        for (std::int32_t h = 0; h < heads; ++h) {
          // Rows are ordered by position, then head: t = 2, h = 1 starts at (2 * 4 + 1) * 32 =
          // 288. The norm works in place, so k holds the expected stored key from here on.
          float* k = keys.data() + (t * heads + h) * dk;
          rms_norm(k, layers[l].key_norm, k, dk);
          // With one listed position attention returns that position's value row.
          std::vector<float> q(k, k + dk), out(dv);
          const int slot = t;
          attend_row(c.ctx, view, h, &slot, 1, q.data(), 1.0f, out.data());
          const float* v = values.data() + (t * heads + h) * dv;
          float largest = 0.0f;
          for (std::int32_t e = 0; e < dv; ++e) largest = std::max(largest, std::fabs(v[e]));
          ASSERT_GT(largest, 0.0f);
          // The 8-bit values must match within one percent of the row's largest entry, while 4-bit
          // codes are coarse enough to need half of it.
          const float tolerance = bits == 0 ? largest / 100.0f : largest / 2.0f;
          for (std::int32_t e = 0; e < dv; ++e) ASSERT_NEAR(out[e], v[e], tolerance) << bits << " " << l << " t=" << t << " h=" << h;
          if (bits == 0) {
            // There is one scale per position and head. Rounding to the nearest step can miss by
            // half a scale at most, and 1e-6 covers float error.
            const float scale = view.key_scales[t * heads + h];
            for (std::int32_t e = 0; e < dk; ++e)
              ASSERT_NEAR(view.keys8[(t * heads + h) * dk + e] * scale, k[e], scale * 0.5f + 1e-6f);
          }
        }
      }
    }
  }
}

// Attention over slots 0 ... T-1 scored from the key blocks gives the same
// outputs and weights, bit for bit, as from the cache rows; lengths around
// the blocks of 8, several heads, and a slot list out of order (rows again).
TEST(CrossMemory, KeyBlocksAttendAsTheCacheRows) {
  const std::int32_t heads = 3, dk = 64, dv = 32;
  Context c(0);
  for (const std::int32_t t_count : {1, 8, 13, 37}) {
    AttentionCache cache;
    size_attention_cache(cache, CacheShape{dk, dv, 0}, heads, t_count);
    const CacheView rows_view = cache.view();
    for (std::int32_t t = 0; t < t_count; ++t) {
      for (std::int32_t h = 0; h < heads; ++h) {
        auto k = test::random_floats(dk, static_cast<std::uint32_t>(100 * t + h));
        auto v = test::random_floats(dv, static_cast<std::uint32_t>(100 * t + h + 50));
        cache_store(c.ctx, rows_view, t, h, k.data(), v.data());
      }
    }
    build_key_blocks(cache);
    const CacheView blocks_view = cache.view();
    ASSERT_NE(blocks_view.key_blocks, nullptr);
    std::vector<int> in_order(static_cast<std::size_t>(t_count)), reversed;
    for (std::int32_t t = 0; t < t_count; ++t) in_order[static_cast<std::size_t>(t)] = t;
    reversed.assign(in_order.rbegin(), in_order.rend());
    const int rows = 5;
    for (const std::vector<int>* keys : {&in_order, &reversed}) {
      for (std::int32_t h = 0; h < heads; ++h) {
        const std::vector<float> q = test::random_floats(rows * dk, static_cast<std::uint32_t>(7 + h));
        std::vector<float> q1 = q, q2 = q, out1(rows * dv), out2(rows * dv), p1(rows * t_count), p2(rows * t_count);
        attend_rows(c.ctx, rows_view, h, keys->data(), t_count, q1.data(), dk, rows, 0.125f, out1.data(), dv,
                    p1.data(), static_cast<std::size_t>(t_count));
        attend_rows(c.ctx, blocks_view, h, keys->data(), t_count, q2.data(), dk, rows, 0.125f, out2.data(), dv,
                    p2.data(), static_cast<std::size_t>(t_count));
        for (std::size_t i = 0; i < out1.size(); ++i)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(out2[i]), std::bit_cast<std::uint32_t>(out1[i]))
              << "T=" << t_count << " h=" << h << " i=" << i;
        for (std::size_t i = 0; i < p1.size(); ++i)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(p2[i]), std::bit_cast<std::uint32_t>(p1[i]))
              << "T=" << t_count << " h=" << h << " weight " << i;
      }
    }
  }
  // Sizing the cache again drops the blocks until they are built anew.
  AttentionCache cache;
  size_attention_cache(cache, CacheShape{dk, dv, 0}, heads, 4);
  build_key_blocks(cache);
  size_attention_cache(cache, CacheShape{dk, dv, 0}, heads, 9);
  EXPECT_EQ(cache.view().key_blocks, nullptr);
}

TEST(SequenceMemory, CopiedSequenceAttendsAsItsSource) {
  for (int bits : {0, 4}) {
    Context c(bits);
    DecoderShape s = testing::small_decoder(2, 32, 32, 64);
    s.local_window = 6;
    s.global_layer_mask = 0b01;
    s.cache_bits = bits;
    DecoderMemory memory = make_decoder_memory(s);
    ASSERT_TRUE(begin_sequences(memory, 448).has_value());
    const std::int32_t steps = 9;  // past the local window of 6
    for (std::int32_t p = 0; p < steps; ++p) {
      record_position(memory, p);
      for (std::int32_t l = 0; l < 2; ++l) {
        // The slot depends on the layer's window, so it is worked out per layer and not once per
        // position.
        const std::int32_t slot = cache_slot(p, layer_window(memory, l));
        for (std::int32_t g = 0; g < 2; ++g) {
          // l * 3 + g stays below 10, which gives every position, layer and head its own seed. The
          // offset of 500 keeps value seeds apart from key seeds, whose largest is 84.
          std::vector<float> k = test::random_floats(32, static_cast<std::uint32_t>(p * 10 + l * 3 + g));
          std::vector<float> v = test::random_floats(32, static_cast<std::uint32_t>(p * 10 + l * 3 + g + 500));
          cache_store(c.ctx, memory.layer_caches[static_cast<std::size_t>(l)], slot, g, k.data(), v.data());
        }
      }
    }
    // Reads memory by reference, so each call sees the sequence bound at that moment. Query heads
    // 0 and 1 share key/value head 0, and heads 2 and 3 share head 1.
    const auto attend = [&](std::int32_t layer, std::int32_t head) {
      std::vector<std::int32_t> keys(448);
      const std::int32_t count = window_keys(layer_slots(memory, layer), steps - 1, layer_window(memory, layer), keys.data());
      std::vector<float> q = test::random_floats(32, static_cast<std::uint32_t>(layer * 7 + head));
      std::vector<float> out(32);
      attend_row(c.ctx, memory.layer_caches[static_cast<std::size_t>(layer)], head / 2, keys.data(), count, q.data(),
                 0.17f, out.data());
      return out;
    };
    std::vector<std::vector<float>> expected;
    for (std::int32_t l = 0; l < 2; ++l)
      for (std::int32_t h = 0; h < 4; ++h) expected.push_back(attend(l, h));

    SequenceState source, copy;
    ASSERT_TRUE(bind_sequence(memory, source).has_value());
    ASSERT_TRUE(copy_sequence(memory, source, copy, steps).has_value());
    source.arena.reset();  // the copy must not lean on its source
    ASSERT_TRUE(bind_sequence(memory, copy).has_value());
    // Follows the order in which expected was filled, so i equals l * 4 + h. The comparison has no
    // tolerance: the copy must reproduce each output exactly.
    std::size_t i = 0;
    for (std::int32_t l = 0; l < 2; ++l)
      for (std::int32_t h = 0; h < 4; ++h) EXPECT_EQ(attend(l, h), expected[i++]) << "bits=" << bits;
  }
}

}  // namespace
}  // namespace quenta
