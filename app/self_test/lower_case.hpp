#pragma once

#include <string>
#include <string_view>

namespace orrin::self_test {

// The text lower-cased by Unicode's full, context-aware mappings ("ΟΔΟΣ"
// becomes "οδος" with a final sigma); text that is not UTF-8 is returned as it is.
std::string lower_case(std::string_view text);

}  // namespace orrin::self_test
