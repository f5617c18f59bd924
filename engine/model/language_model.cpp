/*
 * Loads a language archive in dependent steps: parse the owned copy, build the rotary table, read
 * the tokenizer from the first raw entry, then index its tokens by first byte.
 */
#include "engine/model/language_model.hpp"

namespace quenta {

bool LanguageModel::load(ArchiveCopy archive) {
  archive_ = std::move(archive);
  auto parsed = parse_archive(archive_.bytes());
  if (!parsed) return false;
  header = parsed->header;
  entries = std::move(parsed->entries);
  rotary = make_rotary_table(static_cast<int>(header.qk_head_size), header.rope_base);

  const TensorEntry* blob = first_raw_entry(entries);
  if (blob == nullptr) return false;
  // A zero tokenizer_tokens means the tokenizer must match vocab_size instead.
  const std::uint32_t expected = header.tokenizer_tokens != 0 ? header.tokenizer_tokens : header.vocab_size;
  auto loaded = Tokenizer::load({blob->data, blob->size}, expected);
  if (!loaded) return false;
  tokenizer = std::move(*loaded);
  for (std::int32_t id = 0; id < tokenizer.size(); ++id) {
    const std::string& text = tokenizer.raw_text(id);
    // Without the unsigned cast, bytes from 0x80 up could become negative indices.
    if (!text.empty()) first_byte[static_cast<std::uint8_t>(text.front())].push_back(id);
  }
  return true;
}

}  // namespace quenta
