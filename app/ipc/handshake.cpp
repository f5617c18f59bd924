/*
 * Compares the parent's version text with this binary's own, byte for byte, and builds the
 * mismatch notice only from a value already checked as valid UTF-8.
 */
#include "app/ipc/handshake.hpp"

#include "text/utf8.hpp"

namespace orrin::ipc {

std::expected<void, std::string> check_version(std::optional<std::string_view> value,
                                               std::string_view own_version) {
  if (!value || value->empty() || !orrin::utf8::is_valid(*value) || *value == own_version) return {};
  std::string notice = "worker spawned by Orrin ";
  notice += *value;
  notice += ", but this binary is ";
  notice += own_version;
  notice += " \u2014 the app was updated under a running GUI";
  return std::unexpected(std::move(notice));
}

}  // namespace orrin::ipc
