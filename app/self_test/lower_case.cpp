#include "app/self_test/lower_case.hpp"

#include <vector>

#include <unicode/ustring.h>

namespace orrin::self_test {

std::string lower_case(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t wide_length = 0;
  u_strFromUTF8(nullptr, 0, &wide_length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::vector<UChar> wide(static_cast<std::size_t>(wide_length));
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), wide_length, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::string(text);

  // Full lower-case mappings can make the text longer: size, then fill.
  status = U_ZERO_ERROR;
  const int32_t lower_length = u_strToLower(nullptr, 0, wide.data(), wide_length, "", &status);
  std::vector<UChar> lower(static_cast<std::size_t>(lower_length));
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), lower_length, wide.data(), wide_length, "", &status);
  if (U_FAILURE(status)) return std::string(text);

  status = U_ZERO_ERROR;
  int32_t out_length = 0;
  u_strToUTF8(nullptr, 0, &out_length, lower.data(), lower_length, &status);
  std::string out(static_cast<std::size_t>(out_length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_length, nullptr, lower.data(), lower_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace orrin::self_test
