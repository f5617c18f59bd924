#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "binding/error.hpp"
#include "binding/weights_descriptor.hpp"

namespace lirra::hub {

// How the download waits between attempts; tests record the delays instead.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Downloads the pinned archive from url (see download_url), retrying what is
// worth retrying, and accepts it only with the pinned SHA-256. On success the
// bytes are also stored at cache_path when possible. Blocks the calling thread,
// back-off sleeps included.
std::expected<std::vector<std::uint8_t>, Error> download(const WeightsDescriptor& weights,
                                                         const std::string& url,
                                                         const std::filesystem::path& cache_path,
                                                         const Sleeper& sleep = {});

}  // namespace lirra::hub
