#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenta {

enum class TokenKind : std::uint8_t { ordinary = 0, control = 1, control_alt = 2, user_defined = 3, byte = 4 };

enum class VocabularyRejection {
  too_small,
  count_mismatch,
  too_few_bytes,
  truncated_record,
  bad_byte_token,
  special_id_out_of_range,
  bad_language_token,
};

// The model's scored sub-word vocabulary. Spaces are written as U+2581 in
// token texts; text is segmented by merging the highest-scoring pair first,
// with single-byte tokens as a fallback.
class Tokenizer {
 public:
  // Reads the vocabulary blob; expected_count 0 accepts any token count.
  static std::expected<Tokenizer, VocabularyRejection> load(std::span<const std::uint8_t> blob,
                                                            std::uint32_t expected_count);

  std::int32_t size() const { return static_cast<std::int32_t>(texts_.size()); }
  std::int32_t special_a() const { return special_a_; }
  std::int32_t end_id() const { return end_id_; }
  std::int32_t start_id() const { return start_id_; }
  std::int32_t unknown_id() const { return unknown_id_; }
  bool add_prefix() const { return add_prefix_; }
  bool byte_fallback() const { return byte_fallback_; }

  // The stored text, score and kind of a valid id.
  const std::string& raw_text(std::int32_t id) const { return texts_[static_cast<std::size_t>(id)]; }
  float score(std::int32_t id) const { return scores_[static_cast<std::size_t>(id)]; }
  std::uint8_t kind(std::int32_t id) const { return kinds_[static_cast<std::size_t>(id)]; }
  // The byte a byte token renders, or 0xFFFF.
  std::uint16_t byte_value(std::int32_t id) const { return byte_values_[static_cast<std::size_t>(id)]; }
  std::int32_t byte_token(std::uint8_t byte) const { return byte_table_[byte]; }

  // Text of one token for display: empty for invalid ids and control tokens,
  // the byte of a byte token, otherwise the text with "▁" as a space.
  std::string token_text(std::int32_t id) const;
  std::string detokenize(std::span<const std::int32_t> ids) const;
  // The id whose text is exactly `text`, or -1.
  std::int32_t lookup(std::string_view text) const;
  std::vector<std::int32_t> encode(std::string_view text, bool add_prefix) const;

 private:
  void encode_segment(std::string_view segment, std::vector<std::int32_t>& out) const;

  std::vector<std::string> texts_;
  std::vector<float> scores_;
  std::vector<std::uint8_t> kinds_;
  std::vector<std::uint16_t> byte_values_;
  std::array<std::int32_t, 256> byte_table_{};
  std::vector<std::string> user_pieces_;
  std::vector<std::int32_t> ids_by_text_;
  std::int32_t special_a_ = 0;
  std::int32_t end_id_ = 0;
  std::int32_t start_id_ = 0;
  std::int32_t unknown_id_ = 0;
  bool add_prefix_ = false;
  bool byte_fallback_ = false;
};

// Replaces every complete "▁" by a space.
std::string spaces_from_markers(std::string_view text);

// Language codes of the tokens <|code|> from first_language to the end of
// the vocabulary; fails when any of them has another form.
std::expected<std::vector<std::string>, VocabularyRejection> language_list(const Tokenizer& tokenizer,
                                                                          std::int32_t first_language);

}  // namespace quenta
