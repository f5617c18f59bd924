/*
 * Turns a vocabulary blob into the tables that encoding and decoding use. The blob is a fixed
 * header followed by one variable-length record per token, and a token's id is its position in
 * that sequence. Loading stops at the first rejected field, so a caller gets either a complete
 * tokenizer or a reason. After the records are read, the user-defined pieces and an index of ids
 * are sorted, and the text functions depend on both orders. Language codes are read later from the
 * finished tokenizer.
 */
#include <algorithm>

#include "engine/archive/bytes.hpp"
#include "engine/tokenizer/tokenizer.hpp"

namespace quenta {
namespace {

// Token count at 0, four special ids at 4 to 19, and the two flags at 20 and 21.
constexpr std::size_t kBlobHeader = 24;
// A 4-byte score, a 1-byte kind and a 2-byte text length; the text follows directly.
constexpr std::size_t kRecordHeader = 7;

int hex_digit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<Tokenizer, VocabularyRejection> Tokenizer::load(std::span<const std::uint8_t> blob,
                                                              std::uint32_t expected_count) {
  using Rejected = std::unexpected<VocabularyRejection>;
  const std::uint8_t* p = blob.data();
  const std::size_t size = blob.size();
  if (p == nullptr || size < kBlobHeader) return Rejected(VocabularyRejection::too_small);
  const std::uint32_t count = read_u32(p);
  if (expected_count != 0 && count != expected_count) return Rejected(VocabularyRejection::count_mismatch);
  // Every record takes at least 7 bytes, so this bounds count before memory is reserved for it. A
  // 100-byte blob leaves 76 bytes and can hold at most 10 records. Dividing avoids a product that
  // could overflow.
  if ((size - kBlobHeader) / kRecordHeader < count) return Rejected(VocabularyRejection::too_few_bytes);

  Tokenizer t;
  const std::uint32_t special_a = read_u32(p + 4);
  const std::uint32_t end_id = read_u32(p + 8);
  const std::uint32_t start_id = read_u32(p + 12);
  const std::uint32_t unknown_id = read_u32(p + 16);
  t.add_prefix_ = p[20] != 0;
  t.byte_fallback_ = p[21] != 0;
  t.byte_table_.fill(-1);
  t.texts_.reserve(count);
  t.scores_.reserve(count);
  t.kinds_.reserve(count);
  t.byte_values_.reserve(count);

  std::size_t pos = kBlobHeader;
  for (std::uint32_t id = 0; id < count; ++id) {
    // pos never exceeds size, so the unsigned subtraction cannot wrap.
    if (size - pos < kRecordHeader) return Rejected(VocabularyRejection::truncated_record);
    const float score = read_f32(p + pos);
    const std::uint8_t kind = p[pos + 4];
    const std::size_t length = read_u16(p + pos + 5);
    pos += kRecordHeader;
    if (size - pos < length) return Rejected(VocabularyRejection::truncated_record);
    std::string text(reinterpret_cast<const char*>(p + pos), length);
    pos += length;

    std::uint16_t byte_value = 0xFFFF;
    if (kind == static_cast<std::uint8_t>(TokenKind::user_defined)) t.user_pieces_.push_back(text);
    if (kind == static_cast<std::uint8_t>(TokenKind::byte)) {
      // The hex digits are at positions 3 and 4: "<0x41>" gives 4 * 16 + 1 = 65. If two tokens
      // name the same byte, the later id stays in the table.
      if (length < 5) return Rejected(VocabularyRejection::bad_byte_token);
      const int high = hex_digit(static_cast<std::uint8_t>(text[3]));
      const int low = hex_digit(static_cast<std::uint8_t>(text[4]));
      if (high < 0 || low < 0) return Rejected(VocabularyRejection::bad_byte_token);
      byte_value = static_cast<std::uint16_t>(high * 16 + low);
      t.byte_table_[byte_value] = static_cast<std::int32_t>(id);
    }
    t.texts_.push_back(std::move(text));
    t.scores_.push_back(score);
    t.kinds_.push_back(kind);
    t.byte_values_.push_back(byte_value);
  }

  // Longest first, because encode takes the first piece that matches. Order among equal lengths
  // does not matter: two of them matching at one position are the same text.
  std::sort(t.user_pieces_.begin(), t.user_pieces_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  t.ids_by_text_.resize(count);
  for (std::uint32_t id = 0; id < count; ++id) t.ids_by_text_[id] = static_cast<std::int32_t>(id);
  std::sort(t.ids_by_text_.begin(), t.ids_by_text_.end(), [&t](std::int32_t a, std::int32_t b) {
    const int order = t.texts_[static_cast<std::size_t>(a)].compare(t.texts_[static_cast<std::size_t>(b)]);
    return order < 0 || (order == 0 && a < b);  // equal texts: the lowest id is found first
  });

  // Also rejects an empty vocabulary, since no id is below a count of 0.
  if (special_a >= count || end_id >= count || start_id >= count || unknown_id >= count) {
    return Rejected(VocabularyRejection::special_id_out_of_range);
  }
  t.special_a_ = static_cast<std::int32_t>(special_a);
  t.end_id_ = static_cast<std::int32_t>(end_id);
  t.start_id_ = static_cast<std::int32_t>(start_id);
  t.unknown_id_ = static_cast<std::int32_t>(unknown_id);
  return t;
}

std::expected<std::vector<std::string>, VocabularyRejection> language_list(const Tokenizer& tokenizer,
                                                                          std::int32_t first_language) {
  std::vector<std::string> codes;
  // A negative start is treated as 0, and a start at or past the end gives an empty list.
  for (std::int32_t id = std::max(first_language, 0); id < tokenizer.size(); ++id) {
    const std::string& text = tokenizer.raw_text(id);
    if (text.size() < 5 || !text.starts_with("<|")) {
      return std::unexpected(VocabularyRejection::bad_language_token);
    }
    // Drops two characters at each end, so "<|en|>" becomes "en"; the minimum size of 5 leaves at
    // least one character.
    codes.push_back(text.substr(2, text.size() - 4));
  }
  return codes;
}

}  // namespace quenta
