/*
 * Performs one blocking HTTPS GET through libcurl and turns the outcome into a Response or a
 * TransportFailure. A Transfer on the stack of get is shared with three callbacks, which collect
 * header lines, gather body bytes and check the clock while curl_easy_perform runs. A callback
 * that wants to end the transfer records a Stop reason before it returns an error value, so get
 * can tell its own stops from libcurl's failures. A stop for a status outside 200 to 299 still
 * yields a response; the other stops become failures.
 */
#include "binding/http_client.hpp"

#include <algorithm>
#include <memory>

#include <curl/curl.h>
#include <fmt/core.h>

#include "binding/environment.hpp"
#include "text/utf8.hpp"

namespace lirra::http {

namespace {

using Clock = std::chrono::steady_clock;

// Folds only ASCII A to Z, so the result does not depend on the locale; texts of different lengths
// are never equal.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Why a transfer was stopped by one of our callbacks.
enum class Stop { None, NotSuccess, BodyTooLarge, HeadTimeout, BodyTimeout };

// State shared by get and the callbacks through their user pointer. It borrows the handle and the
// limits, so both must stay alive until curl_easy_perform returns.
struct Transfer {
  CURL* curl = nullptr;
  const Limits* limits = nullptr;
  Response response;
  Clock::time_point started = Clock::now();
  // While this is empty the head limit applies; once it is set the body limit does.
  std::optional<Clock::time_point> head_done;  // end of the latest response head
  Stop stop = Stop::None;
  bool body_started = false;
};

// libcurl passes one complete header line per call, line ending included and without a terminating
// zero, hence the explicit length.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
  // Dropping the earlier headers leaves only those of the final response. Resetting head_done puts
  // the transfer back under the head limit until the blank line that ends the new head.
  if (line.starts_with("HTTP/")) {  // a new response (after a redirect or a 1xx)
    t.response.headers.clear();
    t.head_done.reset();
  } else if (line.empty()) {
    t.head_done = Clock::now();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ') || value.starts_with('\t')) value.remove_prefix(1);
    t.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Any other count would make libcurl abort the transfer.
  return size * count;
}

// The body arrives in pieces of any size. Status and announced length are checked once, on the
// first piece; the running size is checked on each. A response without a body never gets here.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.body_started) {
    t.body_started = true;
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {  // only the status matters; skip the body
      t.stop = Stop::NotSuccess;
      return CURL_WRITEFUNC_ERROR;
    }
    // Stays at -1 when the server announces no length, and then only the running check below
    // bounds the body.
    curl_off_t announced = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // The sign test must come before the cast, because -1 as an unsigned number would exceed any
    // realistic limit.
    if (announced > 0 && static_cast<std::uint64_t>(announced) > t.limits->max_body) {
      t.stop = Stop::BodyTooLarge;
      return CURL_WRITEFUNC_ERROR;
    }
    // Reserving after the limit check means that an announced length cannot cause an allocation
    // above max_body.
    if (announced > 0) t.response.body.reserve(static_cast<std::size_t>(announced));
  }
  // Tested before the bytes are appended, so the body never grows past max_body; a body of exactly
  // max_body bytes is accepted.
  if (t.response.body.size() + n > t.limits->max_body) {
    t.stop = Stop::BodyTooLarge;
    return CURL_WRITEFUNC_ERROR;
  }
  t.response.body.insert(t.response.body.end(), data, data + n);
  return n;
}

// Called often while data flows and about once a second while it stalls.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (!t.head_done) {
    if (now - t.started > t.limits->head) t.stop = Stop::HeadTimeout;
  } else {
    // Compared as floating-point seconds because body_seconds may be as large as 2^64 - 1, which a
    // chrono duration in nanoseconds could not hold.
    const auto body_time = std::chrono::duration<double>(now - *t.head_done).count();
    if (body_time > static_cast<double>(t.limits->body_seconds)) t.stop = Stop::BodyTimeout;
  }
  // A nonzero result makes curl_easy_perform return with an error; get then reads the reason from
  // stop.
  return t.stop == Stop::None ? 0 : 1;
}

bool is_https(std::string_view url) {
  return url.size() >= 8 && equal_ignoring_case(url.substr(0, 8), "https://");
}

// Failures where trying again cannot help: the request itself is unusable.
bool is_final(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
      return true;
    // Everything else, such as a failed name lookup or a dropped connection, may be retried.
    default:
      return false;
  }
}

std::optional<std::string> ca_bundle() {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    auto value = env::text(name);
    // A variable holding only white space counts as unset, so a blank CURL_CA_BUNDLE still lets
    // SSL_CERT_FILE be used. The value is returned untrimmed.
    if (value && !orrin::utf8::trim_white_space(*value).empty()) return value;
  }
  return std::nullopt;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

// The view points into headers, so it must not outlive the response.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equal_ignoring_case(key, name)) return value;
  return std::nullopt;
}

std::expected<Response, TransportFailure> get(const std::string& url, const Limits& limits) {
  if (!is_https(url))
    return std::unexpected(TransportFailure{
        fmt::format("refused to fetch {}: only https URLs are allowed", url), true});

  // curl_easy_init initialises libcurl on first use; since 7.84 that is thread-safe.
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected(TransportFailure{"could not start an HTTP client", true});
  CURL* curl = handle.get();

  Transfer t;
  t.curl = curl;
  t.limits = &limits;
  // Starts empty so that the code after the transfer can tell whether libcurl wrote any detail.
  char error_buffer[CURL_ERROR_SIZE] = {};
  const auto ca = ca_bundle();

  // The chain ends at the first option libcurl refuses, so no request is sent with, say,
  // certificate checks or the https restriction unset. libcurl copies string options, which is why
  // the temporary user agent string may be passed. REDIR_PROTOCOLS_STR makes a redirect to plain
  // http fail, and without NOPROGRESS set to 0 on_progress would not be called and neither time
  // limit would work.
  const bool configured =
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kUserAgent).c_str()) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_MAXREDIRS, limits.max_redirects) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      (!ca || curl_easy_setopt(curl, CURLOPT_CAINFO, ca->c_str()) == CURLE_OK) &&
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count())) ==
          CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t) == CURLE_OK;
  if (!configured)
    return std::unexpected(TransportFailure{"could not configure the HTTP client", true});

  const CURLcode code = curl_easy_perform(curl);
  // The stop reason is looked at before code, since libcurl reports a stop by a callback only as a
  // generic write or abort error.
  switch (t.stop) {
    case Stop::NotSuccess:
    case Stop::None:
      break;
    // Final, unlike the two timeouts below, which may pass on another attempt.
    case Stop::BodyTooLarge:
      return std::unexpected(TransportFailure{
          fmt::format("the response body is larger than the {}-byte limit", limits.max_body),
          true});
    case Stop::HeadTimeout:
      return std::unexpected(TransportFailure{
          fmt::format("no response head within {} s", limits.head.count()), false});
    case Stop::BodyTimeout:
      return std::unexpected(TransportFailure{
          fmt::format("the response body took longer than {} s", limits.body_seconds), false});
  }
  // After NotSuccess an error code is expected, because on_body cut the transfer off on purpose.
  if (code != CURLE_OK && t.stop != Stop::NotSuccess) {
    std::string message = curl_easy_strerror(code);
    if (error_buffer[0] != '\0') message += fmt::format(" ({})", error_buffer);
    return std::unexpected(TransportFailure{std::move(message), is_final(code)});
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.response.status);
  // The explicit move is needed: a member of a local variable is not moved automatically on
  // return.
  return std::move(t.response);
}

}  // namespace lirra::http
