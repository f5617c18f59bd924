// Loads arbitrary bytes as a vocabulary blob and, when they load, runs the
// text paths over them: nothing may read outside the blob or the tables.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/tokenizer/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto tokenizer = quenta::Tokenizer::load({data, size}, 0);
  if (!tokenizer) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
  const std::vector<std::int32_t> ids = tokenizer->encode(text, true);
  (void)tokenizer->detokenize(ids);
  for (std::int32_t id = -1; id <= tokenizer->size() && id < 64; ++id) (void)tokenizer->token_text(id);
  (void)tokenizer->lookup(text);
  (void)quenta::language_list(*tokenizer, tokenizer->size() / 2);
  return 0;
}
