/*
 * Turns the raw bytes of a weight archive into a checked header, codebook and list of tensor
 * entries. parse_archive works front to back, and each check makes the next read or calculation
 * valid: size, tag, header, codebook, directory length, then each entry's bounds, alignment and
 * size. Tensor data is not copied, so the buffer must outlive the Archive and its entries. The
 * speech and vocabulary lookups then work on entries that have passed these checks.
 */
#include "engine/archive/archive.hpp"

#include <bit>
#include <cstdio>

#include <fmt/format.h>

#include "engine/archive/bytes.hpp"

namespace quenta {
namespace {

using Rejected = std::unexpected<ArchiveRejection>;

// Fields are read at explicit offsets because the file is packed: the 64-bit mask sits at byte 68,
// where a struct would normally have padding. The caller must have checked for 196 bytes, as the
// last float covers 192 to 195.
ArchiveHeader read_header(const std::uint8_t* p) {
  ArchiveHeader h;
  h.format_tag = read_u32(p + 0);
  h.entry_count = read_u32(p + 4);
  h.codebook_words = read_u32(p + 8);
  h.window_cap = read_u32(p + 12);
  h.cache_code_bits = read_u32(p + 16);
  h.vocab_size = read_u32(p + 20);
  h.tokenizer_tokens = read_u32(p + 24);
  h.width = read_u32(p + 28);
  h.heads = read_u32(p + 32);
  h.kv_heads = read_u32(p + 36);
  h.decoder_layers = read_u32(p + 40);
  h.qk_head_size = read_u32(p + 44);
  h.v_head_size = read_u32(p + 48);
  h.max_positions = read_u32(p + 52);
  h.ffn_size = read_u32(p + 56);
  h.decoder_streams = read_u32(p + 60);
  h.local_window = read_u32(p + 64);
  h.global_layer_mask = read_u64(p + 68);
  h.conv_taps = read_u32(p + 76);
  h.memory_rows = read_u32(p + 80);
  h.memory_slot_width = read_u32(p + 84);
  h.memory_slots = read_u32(p + 88);
  h.memory_taps = read_u32(p + 92);
  h.memory_tap_spacing = read_u32(p + 96);
  h.memory_seed_stride = read_u32(p + 100);
  h.memory_groups = read_u32(p + 104);
  for (std::size_t i = 0; i < h.memory_orders.size(); ++i) h.memory_orders[i] = read_u32(p + 108 + 4 * i);
  h.memory_count = read_u32(p + 124);
  for (std::size_t i = 0; i < h.memory_layers.size(); ++i) h.memory_layers[i] = read_u32(p + 128 + 4 * i);
  h.rope_base = read_f32(p + 192);
  return h;
}

// Accepts 16, 32 and so on up to 256. The lower bound is needed because 0 % 16 is also 0.
bool valid_head_size(std::uint32_t d) { return d >= 1 && d <= 256 && d % 16 == 0; }

bool valid_header(const ArchiveHeader& h) {
  if (h.vocab_size == 0 || h.decoder_layers == 0) return false;
  if (h.heads == 0 || h.decoder_layers > 64 || h.kv_heads == 0) return false;
  if (h.vocab_size < h.tokenizer_tokens) return false;
  if (h.width == 0 || h.width % 32 != 0) return false;
  if (!valid_head_size(h.qk_head_size) || !valid_head_size(h.v_head_size)) return false;
  // kv_heads was found nonzero above, so the remainder is defined. With 8 heads, 2 kv_heads pass
  // and 3 fail.
  if (h.heads % h.kv_heads != 0) return false;
  // For a width of 96, 128 passes, 192 is not a power of two and 64 is too small.
  if (h.ffn_size < h.width || !std::has_single_bit(h.ffn_size)) return false;
  // The cap on memory_count also keeps the loop below inside the 16 elements of memory_layers.
  if (h.memory_groups >= 5 || h.memory_count > kMaxMemories || h.conv_taps > 8) return false;
  if (h.decoder_streams < 1 || h.decoder_streams > 8) return false;
  if (h.memory_count > 0) {
    if (h.memory_groups == 0 || h.memory_rows == 0 || h.memory_slot_width == 0 ||
        h.memory_slots == 0 || h.memory_taps == 0 || h.memory_tap_spacing == 0) {
      return false;
    }
    if (h.memory_slots % h.memory_groups != 0) return false;
    for (std::uint32_t k = 0; k < h.memory_count; ++k) {
      if (h.memory_layers[k] >= h.decoder_layers) return false;
    }
  }
  if (h.max_positions == 0) return false;
  return h.rope_base > 0.0f;  // also turns down NaN
}

// Bytes 2 and 3 are skipped, and the kind is cast unchecked because valid_size later rejects
// unknown values. The data pointer stays null until parse_archive has accepted the entry.
TensorEntry read_entry(const std::uint8_t* p) {
  TensorEntry e;
  e.kind = static_cast<TensorKind>(p[0]);
  e.rank = p[1];
  for (std::size_t i = 0; i < e.dims.size(); ++i) e.dims[i] = read_u32(p + 4 + 4 * i);
  e.offset = read_u64(p + 20);
  e.size = read_u64(p + 28);
  e.group_size = read_u32(p + 36);
  e.code = static_cast<std::int32_t>(read_u32(p + 40));
  return e;
}

using Wide = unsigned __int128;

// Bytes of the code area of a quantised matrix (before its scales).
Wide quantized_code_bytes(const TensorEntry& e, std::int64_t group_bytes) {
  // Rounds the columns up to whole groups, so 130 columns take 2 groups of 128. The 128-bit type
  // keeps products of file-supplied numbers from wrapping.
  const Wide groups = (static_cast<Wide>(e.dims[1]) + kQuantGroupSize - 1) / kQuantGroupSize;
  return static_cast<Wide>(e.dims[0]) * groups * static_cast<Wide>(group_bytes);
}

bool aligned(const TensorEntry& e) {
  switch (e.kind) {
    case TensorKind::single:
      return e.offset % 4 == 0;
    case TensorKind::half:
      return e.offset % 2 == 0;
    case TensorKind::quantized: {
      if (e.offset % 2 != 0) return false;
      const std::int64_t group_bytes = quantized_group_bytes(e.code);
      if (group_bytes < 0) return true;  // the size rule turns it down
      // The scales start right after the codes, so that position must be even as well as the
      // offset.
      return (static_cast<Wide>(e.offset) + quantized_code_bytes(e, group_bytes)) % 2 == 0;
    }
    default:
      return true;
  }
}

bool valid_float_size(const TensorEntry& e, std::uint64_t element_bytes) {
  if (e.rank > 4) return false;
  // The limit keeps the byte count below 2^63 for both element sizes: fewer than 2^62 elements of
  // 2 bytes, or fewer than 2^61 of 4 bytes.
  const std::uint64_t limit = (element_bytes == 2 ? (1ull << 63) : (1ull << 62)) / 2;
  std::uint64_t count = 1;
  for (std::uint8_t i = 0; i < e.rank; ++i) {
    const std::uint64_t d = e.dims[i];
    // Dividing the limit tests for overflow before the multiplication happens, and the zero test
    // comes first to protect the division. With rank 0 the loop is skipped and the count stays 1.
    if (d == 0 || count > (limit - 1) / d) return false;
    count *= d;
  }
  return e.size == count * element_bytes;
}

bool valid_size(const TensorEntry& e) {
  switch (e.kind) {
    case TensorKind::half:
      return valid_float_size(e, 2);
    case TensorKind::single:
      return valid_float_size(e, 4);
    case TensorKind::quantized: {
      if (e.rank != 2 || e.group_size != kQuantGroupSize) return false;
      const std::int64_t group_bytes = quantized_group_bytes(e.code);
      if (group_bytes < 0) return false;
      const Wide groups = (static_cast<Wide>(e.dims[1]) + kQuantGroupSize - 1) / kQuantGroupSize;
      // Each group carries 2 bytes beyond its codes. A 2 x 130 matrix with code 4 has 2 * 2 groups
      // of 64 + 2 bytes, so its size must be exactly 264.
      const Wide expected = static_cast<Wide>(e.dims[0]) * groups * static_cast<Wide>(group_bytes + 2);
      return expected == e.size;
    }
    case TensorKind::raw:
      return e.rank == 0;
  }
  return false;
}

}  // namespace

// A positive code is the bit width of one element, so a group of 128 takes 32 bytes for code 2 and
// 48 for code 3. Two codes are exceptions: 0 takes the 64 bytes of 4-bit elements, and 5 takes 32.
std::int64_t quantized_group_bytes(std::int32_t code) {
  if (code == 5) return 32;
  if (code == 0) return 4 * kQuantGroupSize / 8;
  if (code < 0) return -1;
  return static_cast<std::int64_t>(code) * kQuantGroupSize / 8;
}

std::expected<Archive, ArchiveRejection> parse_archive(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::size_t size = bytes.size();
  if (p == nullptr || size < kHeaderBytes) return Rejected(ArchiveRejection::too_small);

  const std::uint32_t tag = read_u32(p);
  // The older tag is tested separately so that the user is told to re-export.
  if (tag == kFormatTagV1) {
    fmt::print(stderr,
               "brannic: this is a format-v1 .qent (tag 0x{:08X}); the engine reads format v2 "
               "(tag 0x{:08X}) - re-export the checkpoint\n",
               kFormatTagV1, kFormatTagV2);
    std::fflush(stderr);
    return Rejected(ArchiveRejection::format_v1);
  }
  if (tag != kFormatTagV2) return Rejected(ArchiveRejection::bad_tag);

  Archive archive;
  archive.bytes = bytes;
  ArchiveHeader& h = archive.header;
  h = read_header(p);
  if (h.codebook_words != kCodebookWords) return Rejected(ArchiveRejection::bad_codebook_count);
  if (!valid_header(h)) return Rejected(ArchiveRejection::bad_header);

  // The codebook fills bytes 196 to 307, and the directory starts at 308.
  if (size < kDirectoryOffset) return Rejected(ArchiveRejection::no_codebook);
  for (std::size_t i = 0; i < kCodebookWords; ++i) h.codebook[i] = read_f32(p + kHeaderBytes + 4 * i);

  // Dividing the remaining bytes avoids an overflowing product: 396 bytes leave 88, room for 2
  // entries of 44. It also bounds the reserve below by the real size of the buffer.
  if (h.entry_count > (size - kDirectoryOffset) / kEntryBytes) {
    return Rejected(ArchiveRejection::directory_overflow);
  }

  archive.entries.reserve(h.entry_count);
  for (std::uint32_t i = 0; i < h.entry_count; ++i) {
    TensorEntry e = read_entry(p + kDirectoryOffset + kEntryBytes * i);
    // The offset is tested first so that size - offset cannot wrap. Adding offset and size instead
    // could overflow on large file values.
    if (e.offset > size || e.size > size - e.offset) return Rejected(ArchiveRejection::entry_out_of_bounds);
    if (!aligned(e)) return Rejected(ArchiveRejection::misaligned);
    if (!valid_size(e)) return Rejected(ArchiveRejection::bad_entry);
    e.data = p + e.offset;
    archive.entries.push_back(e);
  }
  return archive;
}

bool is_speech_hyperparameters(const TensorEntry& e) {
  // The size test comes before the reads because the tenth float occupies bytes 36 to 39 of the
  // data.
  return e.kind == TensorKind::single && e.rank == 1 && e.dims[0] == 13 && e.size >= 40 &&
         read_f32(e.data) == 3246.0f && read_f32(e.data + 36) == 16000.0f;
}

bool is_speech_archive(const Archive& archive) {
  for (const TensorEntry& e : archive.entries) {
    if (is_speech_hyperparameters(e)) return true;
  }
  return false;
}

// Takes the first match in directory order. The result points into the caller's entries and lives
// only as long as they do.
const TensorEntry* first_raw_entry(std::span<const TensorEntry> entries) {
  for (const TensorEntry& e : entries) {
    if (e.kind == TensorKind::raw) return &e;
  }
  return nullptr;
}

}  // namespace quenta
