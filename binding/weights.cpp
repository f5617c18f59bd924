/*
 * Finds the weight archive and accepts it only if it starts with the expected tag. The file named
 * by the descriptor's environment variable comes first, then the cache, then the download. Cached
 * and downloaded bytes must also match the pinned digest.
 */
#include "binding/weights.hpp"

#include "binding/environment.hpp"
#include "binding/files.hpp"
#include "binding/hub_settings.hpp"
#include "binding/lirra_pin.hpp"
#include "binding/sha256.hpp"
#include "text/utf8.hpp"

namespace lirra {

namespace {

std::filesystem::path cache_root() {
  if (auto local = env::raw("LOCALAPPDATA")) return std::filesystem::path(*local);
  std::error_code error;
  auto temp = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : temp;
}

std::uint32_t leading_tag(std::span<const std::uint8_t> bytes) {
  // Zero differs from kArchiveTag, so from_bytes rejects input too short to hold a tag.
  if (bytes.size() < 4) return 0;
  // The bytes 84 2A E1 05 give 0x05E12A84. Each is widened first, since shifting a promoted int by
  // 24 could reach the sign bit.
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

std::expected<std::vector<std::uint8_t>, Error> resolve_bytes(const WeightsDescriptor& descriptor,
                                                               const hub::Sleeper& sleep) {
  // Once the variable is set, an unreadable file is an error; the cache and the download are not
  // tried.
  if (auto override_path = env::raw(descriptor.env_var)) {
    auto bytes = files::read_all(*override_path);
    if (!bytes) return std::unexpected(Error(errors::Filesystem{bytes.error()}));
    return std::move(*bytes);
  }

  const auto path = cache_path(descriptor);
  // A missing, unreadable or altered cache file is no error and just leads on to the download.
  if (auto cached = files::read_all(path); cached && sha256_hex(*cached) == descriptor.sha256)
    return std::move(*cached);

  const std::string url = hub::download_url(descriptor, hub::read_settings().endpoint);
  // Checked after the cache, so offline mode still works with a cached archive.
  if (offline_mode())
    return std::unexpected(Error(errors::Download{
        url, "offline mode is on (HF_HUB_OFFLINE is set), and " + std::string(descriptor.file) +
                 " is not in the cache at " + path.string() + "; set " +
                 std::string(descriptor.env_var) +
                 " to a local copy of the archive, copy it to that cache path, or unset "
                 "HF_HUB_OFFLINE"}));
  return hub::download(descriptor, url, path, sleep);
}

}  // namespace

std::filesystem::path cache_path(const WeightsDescriptor& descriptor) {
  // For the Lirra pin the path ends in quenta-rs/lirra/7248a1b3c513/lirra.qent.
  return cache_root() / "quenta-rs" / descriptor.cache_name / descriptor.revision.substr(0, 12) /
         descriptor.file;
}

bool offline_mode() {
  const auto value = env::text("HF_HUB_OFFLINE");
  if (!value) return false;
  const std::string_view trimmed = orrin::utf8::trim_white_space(*value);
  // Any text other than blank or "0" turns offline mode on, even "false".
  return !trimmed.empty() && trimmed != "0";
}

std::expected<Weights, Error> Weights::from_bytes(std::vector<std::uint8_t> bytes) {
  const std::uint32_t tag = leading_tag(bytes);
  if (tag != kArchiveTag) return std::unexpected(Error(errors::UnsupportedWeights{tag}));
  return Weights(std::move(bytes));
}

std::expected<Weights, Error> Weights::fetch(const WeightsDescriptor& descriptor,
                                             const hub::Sleeper& sleep) {
  auto bytes = resolve_bytes(descriptor, sleep);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return from_bytes(std::move(*bytes));
}

std::expected<Weights, Error> Weights::fetch() { return fetch(kLirraWeights); }

}  // namespace lirra
