#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace orrin::transcribe {

// Writes content to path through a temporary file in the same folder and one
// rename, so that path holds either what it held before or all of content,
// never a part. The error text names the path.
std::expected<void, std::string> replace_file(const std::string& path, std::string_view content);

}  // namespace orrin::transcribe
