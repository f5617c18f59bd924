#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lirra::http {

inline constexpr std::string_view kUserAgent = "quenta-rs/0.2.1";

struct Limits {
  std::chrono::seconds connect{30};
  std::chrono::seconds head{60};       // from the request to the end of the response head
  std::uint64_t body_seconds = 900;    // from the end of the head to the end of the body
  long max_redirects = 10;
  std::uint64_t max_body = std::uint64_t{1} << 28;  // 256 MiB
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response
  std::vector<std::uint8_t> body;  // read only for statuses 200 to 299

  // The first value of the header, its name compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A request that got no response. Final failures are not worth retrying.
struct TransportFailure {
  std::string message;
  bool final = false;
};

// GET over HTTPS only, certificates always verified. Trusted roots: the
// system's store, or the PEM bundle named by CURL_CA_BUNDLE or else
// SSL_CERT_FILE (the curl and OpenSSL conventions). HTTP error statuses come
// back as responses; redirects are followed.
std::expected<Response, TransportFailure> get(const std::string& url, const Limits& limits);

}  // namespace lirra::http
