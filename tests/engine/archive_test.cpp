/*
 * Checks which byte images parse_archive accepts and which rejection it gives for the others. A
 * test fills in an ArchiveBuilder, builds the bytes and parses them, mostly changing one property
 * of a valid archive at a time so that a refusal can be traced to it. The header and codebook come
 * first, then the memory fields, the directory, and the bounds, alignment and size of single
 * entries. The last test covers telling a speech archive from other archives by its tensors.
 */
#include "engine/archive/archive.hpp"

#include <cstring>
#include <functional>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/engine/support/archive_builder.hpp"

namespace quenta {
namespace {

using testing::ArchiveBuilder;
using testing::ArchiveTensor;

std::expected<Archive, ArchiveRejection> parse(const std::vector<std::uint8_t>& bytes) {
  return parse_archive(bytes);
}

// An unexpected success has no error to return, so too_small stands in for it. The check above the
// return has already recorded the failure by then, so a test that expects too_small cannot pass by
// accident.
ArchiveRejection rejection(const std::vector<std::uint8_t>& bytes) {
  auto result = parse(bytes);
  EXPECT_FALSE(result.has_value());
  return result ? ArchiveRejection::too_small : result.error();
}

ArchiveBuilder one_tensor(ArchiveTensor tensor) {
  ArchiveBuilder b;
  b.tensors.push_back(std::move(tensor));
  return b;
}

TEST(ArchiveParser, ReadsHeaderCodebookAndEntries) {
  std::mt19937 rng(3);
  ArchiveBuilder b;
  b.header.memory_orders = {1, 2, 3, 4};
  // Sets the highest and the lowest bit, so losing either 32-bit half of the mask would show.
  b.header.global_layer_mask = 0x8000000000000001ull;
  b.tensors.push_back(testing::half_tensor({2, 3}, rng));
  b.tensors.push_back(testing::quantized_tensor(4, 300, 3, rng));
  b.tensors.push_back(testing::raw_tensor({1, 2, 3}));
  const auto bytes = b.build();
  auto archive = parse(bytes);
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(archive->header.entry_count, 3u);
  EXPECT_EQ(archive->header.width, 64u);
  EXPECT_EQ(archive->header.global_layer_mask, 0x8000000000000001ull);
  EXPECT_EQ(archive->header.memory_orders[3], 4u);
  EXPECT_EQ(archive->header.rope_base, 10000.0f);
  EXPECT_EQ(archive->header.group_size, 128u);
  EXPECT_EQ(archive->header.codebook, b.header.codebook);
  ASSERT_EQ(archive->entries.size(), 3u);
  const TensorEntry& q = archive->entries[1];
  EXPECT_EQ(q.kind, TensorKind::quantized);
  EXPECT_EQ(q.code, 3);
  // 300 columns in groups of 128 need 3 groups per row, the last one padded. At code 3 a group
  // takes 48 bytes (128 times 3 bits) plus 2 more, so 4 rows take 4 * 3 * 50 = 600 bytes.
  EXPECT_EQ(q.size, 4u * 3u * (48u + 2u));
  // An entry points into the caller's bytes; the tensor data is not copied.
  EXPECT_EQ(q.data, bytes.data() + q.offset);
  // Compares addresses: the result is a pointer into the entries list, not to a copy of the entry.
  EXPECT_EQ(first_raw_entry(archive->entries), &archive->entries[2]);
  EXPECT_FALSE(is_speech_archive(*archive));
}

TEST(ArchiveParser, SizeLimitsOfHeaderAndCodebook) {
  auto bytes = ArchiveBuilder{}.build();
  // The header ends at byte 196 and the codebook takes the next 112, up to 308. So 195 bytes are
  // too small, 196 to 307 lack a full codebook, and 308 are enough for an archive without entries.
  EXPECT_EQ(rejection(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 195)),
            ArchiveRejection::too_small);
  EXPECT_EQ(rejection(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 196)),
            ArchiveRejection::no_codebook);
  EXPECT_EQ(rejection(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 307)),
            ArchiveRejection::no_codebook);
  auto empty = parse(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 308));
  ASSERT_TRUE(empty.has_value()) << "N = 0 parses";
  EXPECT_TRUE(empty->entries.empty());
  EXPECT_EQ(rejection({}), ArchiveRejection::too_small);
}

TEST(ArchiveParser, FormatV1IsReportedOnStandardError) {
  ArchiveBuilder b;
  // Only the v1 tag earns the printed hint. The next tag, 0x05E12A85, is just as unreadable but
  // must be refused without any output.
  b.header.format_tag = kFormatTagV1;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(rejection(b.build()), ArchiveRejection::format_v1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "brannic: this is a format-v1 .qent (tag 0x05E12A83); the engine reads format v2 "
            "(tag 0x05E12A84) - re-export the checkpoint\n");

  b.header.format_tag = 0x05E12A85;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(rejection(b.build()), ArchiveRejection::bad_tag);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// One edit to an otherwise valid header, and whether the archive must still parse.
struct HeaderCase {
  const char* name;
  std::function<void(ArchiveHeader&)> edit;
  bool valid;
};

// Where a limit has two sides both are listed: 64 layers pass and 65 do not, a v head of 256
// passes and 272 does not. NaN has its own case because every ordered comparison with it is false,
// so a test such as base <= 0 would let it through.
TEST(ArchiveParser, HeaderChecks) {
  const std::vector<HeaderCase> cases = {
      {"codebook count 27", [](ArchiveHeader& h) { h.codebook_words = 27; }, false},
      {"vocabulary 0", [](ArchiveHeader& h) { h.vocab_size = 0; }, false},
      {"layers 0", [](ArchiveHeader& h) { h.decoder_layers = 0; }, false},
      {"layers 64", [](ArchiveHeader& h) { h.decoder_layers = 64; }, true},
      {"layers 65", [](ArchiveHeader& h) { h.decoder_layers = 65; }, false},
      {"heads 0", [](ArchiveHeader& h) { h.heads = 0; }, false},
      {"kv heads 0", [](ArchiveHeader& h) { h.kv_heads = 0; }, false},
      {"tokenizer count above vocabulary", [](ArchiveHeader& h) { h.tokenizer_tokens = h.vocab_size + 1; }, false},
      {"tokenizer count equal", [](ArchiveHeader& h) { h.tokenizer_tokens = h.vocab_size; }, true},
      {"width 48", [](ArchiveHeader& h) { h.width = 48; }, false},
      {"qk head 0", [](ArchiveHeader& h) { h.qk_head_size = 0; }, false},
      {"qk head 24", [](ArchiveHeader& h) { h.qk_head_size = 24; }, false},
      {"v head 272", [](ArchiveHeader& h) { h.v_head_size = 272; }, false},
      {"v head 256", [](ArchiveHeader& h) { h.v_head_size = 256; }, true},
      {"heads not a multiple", [](ArchiveHeader& h) { h.heads = 3; h.kv_heads = 2; }, false},
      {"ffn below width", [](ArchiveHeader& h) { h.ffn_size = 32; }, false},
      {"ffn not a power of two", [](ArchiveHeader& h) { h.ffn_size = 96; }, false},
      {"groups 5", [](ArchiveHeader& h) { h.memory_groups = 5; }, false},
      {"memories 17", [](ArchiveHeader& h) { h.memory_count = 17; }, false},
      {"conv taps 9", [](ArchiveHeader& h) { h.conv_taps = 9; }, false},
      {"streams 0", [](ArchiveHeader& h) { h.decoder_streams = 0; }, false},
      {"streams 9", [](ArchiveHeader& h) { h.decoder_streams = 9; }, false},
      {"positions 0", [](ArchiveHeader& h) { h.max_positions = 0; }, false},
      {"rotary base 0", [](ArchiveHeader& h) { h.rope_base = 0.0f; }, false},
      {"rotary base NaN", [](ArchiveHeader& h) { h.rope_base = std::nanf(""); }, false},
  };
  for (const auto& c : cases) {
    // A new builder for each case keeps one edit from leaking into the next.
    ArchiveBuilder b;
    c.edit(b.header);
    // Only acceptance is compared, so these cases do not fix which rejection is given.
    EXPECT_EQ(parse(b.build()).has_value(), c.valid) << c.name;
  }
}

// A valid header with small nonzero memory fields; the 4 slots divide evenly among the 2 groups.
// The tests below break one of these fields at a time.
ArchiveHeader with_memories(std::uint32_t count) {
  ArchiveHeader h = testing::valid_header();
  h.memory_count = count;
  h.memory_rows = 2;
  h.memory_slot_width = 32;
  h.memory_slots = 4;
  h.memory_taps = 2;
  h.memory_tap_spacing = 1;
  h.memory_groups = 2;
  return h;
}

TEST(ArchiveParser, MemoryRules) {
  ArchiveBuilder b;
  b.header = with_memories(1);
  EXPECT_TRUE(parse(b.build()).has_value());
  for (std::uint32_t* word : {&b.header.memory_rows, &b.header.memory_slot_width, &b.header.memory_slots,
                              &b.header.memory_taps, &b.header.memory_tap_spacing, &b.header.memory_groups}) {
    // The old value is put back after each parse, so every refusal comes from a single zero word
    // and the header is valid again after the loop.
    const std::uint32_t kept = *word;
    *word = 0;
    EXPECT_FALSE(parse(b.build()).has_value());
    *word = kept;
  }
  // 5 slots cannot be shared evenly by 2 groups.
  b.header.memory_slots = 5;
  EXPECT_FALSE(parse(b.build()).has_value()) << "slots not a multiple of the groups";

  // A layer list entry equal to the layer count counts only when K covers it.
  b.header = with_memories(2);
  // Layers count from 0, so the layer count itself is the first index that is out of range. It
  // sits third in the list: a count of 2 never reaches it, a count of 3 does.
  b.header.memory_layers = {0, 1, b.header.decoder_layers};
  EXPECT_TRUE(parse(b.build()).has_value());
  b.header.memory_count = 3;
  EXPECT_FALSE(parse(b.build()).has_value());

  // Without memories the conditional words are not checked.
  b.header = testing::valid_header();
  // Both values would be refused if the memory count were above zero.
  b.header.memory_slots = 5;
  b.header.memory_layers = {99};
  EXPECT_TRUE(parse(b.build()).has_value());
}

TEST(ArchiveParser, DirectoryMustFit) {
  ArchiveBuilder b;
  b.entry_count = 1;  // no entry written: the directory would run past the end
  EXPECT_EQ(rejection(b.build()), ArchiveRejection::directory_overflow);
  // With this many entries the directory size no longer fits in 32 bits, so a product that wrapped
  // could look small enough to fit.
  b.entry_count = 0xFFFFFFFFu;
  EXPECT_EQ(rejection(b.build()), ArchiveRejection::directory_overflow);
}

TEST(ArchiveParser, EntryBounds) {
  auto b = one_tensor(testing::raw_tensor(std::vector<std::uint8_t>(10, 7)));
  auto bytes = b.build();
  // The 10 raw bytes are the last thing in the file, so their offset is the file size minus 10.
  const std::uint64_t offset = bytes.size() - 10;
  b.tensors[0].offset = offset;
  b.tensors[0].size = 10;
  EXPECT_TRUE(parse(bytes).has_value());

  b.tensors[0].data.clear();  // keep the same layout, edit the directory only
  // Parses the archive with the given offset and size in the directory. Without its data the build
  // comes out at another length, so it is resized to the first one; the end of the file then stays
  // a fixed limit for all cases.
  const auto with = [&](std::uint64_t off, std::uint64_t size) {
    b.tensors[0].offset = off;
    b.tensors[0].size = size;
    auto edited = b.build();
    edited.resize(bytes.size());
    return parse(edited);
  };
  EXPECT_TRUE(with(offset, 10).has_value());
  EXPECT_EQ(with(offset, 11).error(), ArchiveRejection::entry_out_of_bounds) << "one byte past the end";
  EXPECT_EQ(with(offset + 1, 10).error(), ArchiveRejection::entry_out_of_bounds);
  EXPECT_TRUE(with(bytes.size(), 0).has_value()) << "an empty entry at the very end";
  EXPECT_EQ(with(bytes.size() + 1, 0).error(), ArchiveRejection::entry_out_of_bounds);
  // Offset plus size wraps around 64 bits to 0x10, which a check on the plain sum would accept.
  EXPECT_EQ(with(0xFFFFFFFFFFFFFFF0ull, 0x20).error(), ArchiveRejection::entry_out_of_bounds);
  // The same wrap caused by the size: 16 plus this value gives 8.
  EXPECT_EQ(with(16, 0xFFFFFFFFFFFFFFF8ull).error(), ArchiveRejection::entry_out_of_bounds);
}

TEST(ArchiveParser, Alignment) {
  std::mt19937 rng(5);
  // Builds once to learn the aligned offset, then again with the offset moved by misalign. The
  // resize leaves 16 spare bytes behind the moved entry, so it stays inside the file and only its
  // alignment can get it refused.
  auto at_offset = [](ArchiveTensor t, std::uint64_t misalign) {
    auto b = one_tensor(t);
    auto bytes = b.build();
    const std::uint64_t offset = bytes.size() - t.data.size();  // 16-aligned by the builder
    b.tensors[0].offset = offset + misalign;
    b.tensors[0].size = t.data.size();
    bytes = b.build();
    bytes.resize(offset + misalign + t.data.size() + 16, 0);
    return parse(bytes);
  };
  const auto single = testing::single_tensor({2}, {1.0f, 2.0f});
  EXPECT_TRUE(at_offset(single, 0).has_value());
  // 32-bit floats need a multiple of 4, so an even offset is not enough.
  EXPECT_EQ(at_offset(single, 2).error(), ArchiveRejection::misaligned);
  const auto half = testing::half_tensor({2}, {1.0f, 2.0f});
  EXPECT_TRUE(at_offset(half, 2).has_value()) << "even is enough for kind 1";
  EXPECT_EQ(at_offset(half, 1).error(), ArchiveRejection::misaligned);
  const auto quant = testing::quantized_tensor(2, 128, 4, rng);
  EXPECT_TRUE(at_offset(quant, 2).has_value());
  EXPECT_EQ(at_offset(quant, 1).error(), ArchiveRejection::misaligned);
  const auto raw = testing::raw_tensor({1, 2, 3});
  // Raw bytes may start at any offset, odd ones included.
  EXPECT_TRUE(at_offset(raw, 1).has_value());
}

TEST(ArchiveParser, QuantizedSizes) {
  std::mt19937 rng(9);
  // 300 columns make 3 groups per row, so 10 rows take 10 * 3 * 66 = 1980 bytes.
  auto q = testing::quantized_tensor(10, 300, 0, rng);
  EXPECT_EQ(q.data.size(), 1980u) << "3 groups of 64 + 2 bytes per row";
  EXPECT_TRUE(parse(one_tensor(q).build()).has_value());
  auto wrong = q;
  // The stored size must match exactly; being 2 bytes short is already an error.
  wrong.size = 1978;
  EXPECT_EQ(rejection(one_tensor(wrong).build()), ArchiveRejection::bad_entry);

  // Bytes per group of 128 for each code. Codes 1 to 4 and 8 take 16 bytes per unit of code, but 5
  // takes 32 like code 2, so the size has to be looked up and not multiplied out.
  const std::vector<std::pair<std::int32_t, std::size_t>> codes = {
      {1, 16}, {2, 32}, {3, 48}, {4, 64}, {5, 32}, {8, 128}};
  for (auto [code, group_bytes] : codes) {
    // 129 columns are one more than a group holds, so each row needs a second full group.
    auto t = testing::quantized_tensor(3, 129, code, rng);
    EXPECT_EQ(t.data.size(), 3u * 2u * (group_bytes + 2u)) << code;
    EXPECT_TRUE(parse(one_tensor(t).build()).has_value()) << code;
  }
  auto negative = testing::quantized_tensor(1, 128, 4, rng);
  // The code is signed; a valid magnitude with a minus sign is still refused.
  negative.code = -4;
  EXPECT_EQ(rejection(one_tensor(negative).build()), ArchiveRejection::bad_entry);
  auto grouped = testing::quantized_tensor(1, 128, 4, rng);
  grouped.group_size = 64;
  EXPECT_EQ(rejection(one_tensor(grouped).build()), ArchiveRejection::bad_entry);
  auto rank3 = testing::quantized_tensor(1, 128, 4, rng);
  rank3.rank = 3;
  EXPECT_EQ(rejection(one_tensor(rank3).build()), ArchiveRejection::bad_entry);
  auto huge = testing::quantized_tensor(1, 128, 4, rng);
  // About 2^32 rows of 2^25 groups already make 2^57 groups, so a size worked out from the huge
  // code as well would not fit in 64 bits.
  huge.dims = {0xFFFFFFFFu, 0xFFFFFFFFu};
  huge.code = 0x7FFFFFFF;
  EXPECT_EQ(rejection(one_tensor(huge).build()), ArchiveRejection::bad_entry) << "no overflow";
}

TEST(ArchiveParser, FloatAndRawSizes) {
  auto h = testing::half_tensor({2, 3}, std::vector<float>(6, 0.5f));
  EXPECT_TRUE(parse(one_tensor(h).build()).has_value());
  h.dims[3] = 99;  // beyond the rank: ignored
  EXPECT_TRUE(parse(one_tensor(h).build()).has_value());
  auto zero_dim = h;
  // Size 0 agrees with a zero dimension, so the refusal is for the dimension itself.
  zero_dim.dims[1] = 0;
  zero_dim.size = 0;
  EXPECT_EQ(rejection(one_tensor(zero_dim).build()), ArchiveRejection::bad_entry);
  auto scalar = testing::half_tensor({}, std::vector<float>{1.0f});
  EXPECT_TRUE(parse(one_tensor(scalar).build()).has_value()) << "rank 0 holds one value";
  auto short_single = testing::single_tensor({3}, {1.0f, 2.0f});
  // Three 32-bit floats need 12 bytes, and 8 hold only two.
  short_single.size = 8;
  EXPECT_EQ(rejection(one_tensor(short_single).build()), ArchiveRejection::bad_entry);
  auto overflow = testing::single_tensor({1}, {1.0f});
  overflow.rank = 4;
  // The element count is close to 2^128, far beyond 64 bits, and must not wrap into a size that
  // seems to match.
  overflow.dims = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  EXPECT_EQ(rejection(one_tensor(overflow).build()), ArchiveRejection::bad_entry);
  auto raw_rank = testing::raw_tensor({1, 2});
  // The bytes stay as they were; a rank of 1 alone gets a raw entry refused.
  raw_rank.rank = 1;
  EXPECT_EQ(rejection(one_tensor(raw_rank).build()), ArchiveRejection::bad_entry);
  auto unknown = testing::raw_tensor({1, 2});
  unknown.kind = 5;
  EXPECT_EQ(rejection(one_tensor(unknown).build()), ArchiveRejection::bad_entry);
}

TEST(ArchiveParser, ModelKindDetection) {
  // Detection looks for a rank-1 tensor of 13 single floats and reads values in it. The half
  // tensor placed first shows that the whole directory is searched.
  std::vector<float> hyper(13, 0.0f);
  hyper[0] = 3246.0f;
  hyper[9] = 16000.0f;
  std::mt19937 rng(1);
  ArchiveBuilder b;
  b.tensors.push_back(testing::half_tensor({4}, rng));
  b.tensors.push_back(testing::single_tensor({13}, hyper));
  auto archive = parse(b.build());
  ASSERT_TRUE(archive.has_value());
  EXPECT_TRUE(is_speech_archive(*archive)) << "found anywhere in the directory";

  hyper[9] = 8000.0f;
  // The tensor holds its own bytes, so a change to hyper counts only after the tensor is built
  // again.
  b.tensors[1] = testing::single_tensor({13}, hyper);
  EXPECT_FALSE(is_speech_archive(*parse(b.build())));
  hyper[9] = 16000.0f;
  // The same 13 values and the same byte count; only the rank differs.
  b.tensors[1] = testing::single_tensor({13, 1}, hyper);
  EXPECT_FALSE(is_speech_archive(*parse(b.build()))) << "rank 2 is not the hyperparameter tensor";
}

}  // namespace
}  // namespace quenta
