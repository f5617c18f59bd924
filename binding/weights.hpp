#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "binding/error.hpp"
#include "binding/hub.hpp"
#include "binding/weights_descriptor.hpp"

namespace lirra {

// The bytes of a weight archive, held whole in memory: at least 4 bytes long
// and starting with the little-endian tag 0x05E12A84.
class Weights {
 public:
  // The pinned Lirra archive: from QUENTA_LIRRA_WEIGHTS, else the cache, else
  // the model hub.
  static std::expected<Weights, Error> fetch();

  // The same resolution for any descriptor; the sleeper stands in for the
  // download's waits between attempts.
  static std::expected<Weights, Error> fetch(const WeightsDescriptor& descriptor,
                                             const hub::Sleeper& sleep = {});

  // Accepts the bytes when they start with the archive tag.
  static std::expected<Weights, Error> from_bytes(std::vector<std::uint8_t> bytes);

  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  explicit Weights(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<std::uint8_t> bytes_;
};

// cache root/quenta-rs/cache_name/first 12 digits of revision/file, where the
// cache root is LOCALAPPDATA when set (even empty) and the temporary directory
// otherwise.
std::filesystem::path cache_path(const WeightsDescriptor& descriptor);

// HF_HUB_OFFLINE set to UTF-8 text that is neither blank nor "0".
bool offline_mode();

}  // namespace lirra
