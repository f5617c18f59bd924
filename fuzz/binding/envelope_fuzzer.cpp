// The engine's response as the binding reads it: decoded with replacement,
// then parsed as an envelope, then quoted for an error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "binding/envelope.hpp"
#include "binding/error.hpp"
#include "text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = orrin::utf8::decode_lossy(bytes);
  if (!orrin::utf8::is_valid(text)) std::abort();
  const auto transcript = lirra::read_envelope(text);
  if (!transcript && transcript.error().empty()) std::abort();
  (void)lirra::response_excerpt(text);
  (void)lirra::debug_quote(bytes);
  const std::string_view trimmed = orrin::utf8::trim_white_space(bytes);
  if (trimmed.size() > bytes.size()) std::abort();
  return 0;
}
