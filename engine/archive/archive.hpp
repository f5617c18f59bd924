#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace quenta {

inline constexpr std::uint32_t kFormatTagV2 = 0x05E12A84u;
inline constexpr std::uint32_t kFormatTagV1 = 0x05E12A83u;
inline constexpr std::size_t kHeaderBytes = 196;
inline constexpr std::size_t kCodebookWords = 28;
inline constexpr std::size_t kCodebookBytes = kCodebookWords * 4;
inline constexpr std::size_t kDirectoryOffset = kHeaderBytes + kCodebookBytes;
inline constexpr std::size_t kEntryBytes = 44;
inline constexpr std::uint32_t kQuantGroupSize = 128;
inline constexpr std::size_t kMaxMemories = 16;

enum class TensorKind : std::uint8_t { half = 1, single = 2, quantized = 3, raw = 4 };

// The architecture words of an archive, in file order.
struct ArchiveHeader {
  std::uint32_t format_tag = 0;
  std::uint32_t entry_count = 0;
  std::uint32_t codebook_words = 0;
  std::uint32_t window_cap = 0;
  std::uint32_t cache_code_bits = 0;
  std::uint32_t vocab_size = 0;
  std::uint32_t tokenizer_tokens = 0;
  std::uint32_t width = 0;
  std::uint32_t heads = 0;
  std::uint32_t kv_heads = 0;
  std::uint32_t decoder_layers = 0;
  std::uint32_t qk_head_size = 0;
  std::uint32_t v_head_size = 0;
  std::uint32_t max_positions = 0;
  std::uint32_t ffn_size = 0;
  std::uint32_t decoder_streams = 0;
  std::uint32_t local_window = 0;
  std::uint64_t global_layer_mask = 0;
  std::uint32_t conv_taps = 0;
  std::uint32_t memory_rows = 0;
  std::uint32_t memory_slot_width = 0;
  std::uint32_t memory_slots = 0;
  std::uint32_t memory_taps = 0;
  std::uint32_t memory_tap_spacing = 0;
  std::uint32_t memory_seed_stride = 0;
  std::uint32_t memory_groups = 0;
  std::array<std::uint32_t, 4> memory_orders{};
  std::uint32_t memory_count = 0;
  std::array<std::uint32_t, kMaxMemories> memory_layers{};
  float rope_base = 0.0f;
  std::uint32_t group_size = kQuantGroupSize;
  std::array<float, kCodebookWords> codebook{};
};

// One directory entry; data points into the archive buffer (no copy).
struct TensorEntry {
  TensorKind kind = TensorKind::raw;
  std::uint8_t rank = 0;
  std::array<std::uint32_t, 4> dims{};
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t group_size = 0;
  std::int32_t code = 0;
  const std::uint8_t* data = nullptr;
};

struct Archive {
  ArchiveHeader header;
  std::vector<TensorEntry> entries;
  std::span<const std::uint8_t> bytes;
};

// Why the parser turned an archive down; callers only report "invalid".
enum class ArchiveRejection {
  too_small,
  format_v1,
  bad_tag,
  bad_codebook_count,
  bad_header,
  no_codebook,
  directory_overflow,
  entry_out_of_bounds,
  misaligned,
  bad_entry,
};

// Parses header, codebook and directory. Reads nothing outside `bytes`; a
// format-v1 archive is reported on standard error.
std::expected<Archive, ArchiveRejection> parse_archive(std::span<const std::uint8_t> bytes);

// Bytes per group of codes for a quantised matrix code, or -1 when invalid.
std::int64_t quantized_group_bytes(std::int32_t code);

// The speech hyperparameter tensor: kind 2, rank 1, 13 floats, 3246 first and
// 16000 tenth.
bool is_speech_hyperparameters(const TensorEntry& entry);
bool is_speech_archive(const Archive& archive);

// The vocabulary: the first raw-bytes entry, or null.
const TensorEntry* first_raw_entry(std::span<const TensorEntry> entries);

}  // namespace quenta
