/*
 * Downloads the pinned archive in a loop of attempts, each one blocking GET followed by a digest
 * check. Transport failures, error statuses and a first checksum mismatch are all turned into a
 * Failure, and the code at the end of the loop then decides whether to give up or to wait and try
 * again. The settings are read once per call, so all attempts share them.
 */
#include "binding/hub.hpp"

#include <thread>

#include <fmt/core.h>

#include "binding/cache_write.hpp"
#include "binding/hub_settings.hpp"
#include "binding/http_client.hpp"
#include "binding/sha256.hpp"

namespace lirra::hub {

namespace {

// One attempt's outcome when it did not succeed.
struct Failure {
  std::string message;
  bool retryable;
  // Set only from a usable retry-after header; otherwise the loop computes its own back-off.
  std::optional<std::chrono::milliseconds> retry_after;
};

Failure final_failure(std::string message) { return {std::move(message), false, std::nullopt}; }
Failure retryable_failure(std::string message) { return {std::move(message), true, std::nullopt}; }

bool is_retryable_status(long status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

Failure classify(const http::Response& response, const WeightsDescriptor& weights) {
  const long status = response.status;
  if (status == 404)
    return final_failure(fmt::format(
        "HTTP 404: the pinned revision {} or the file {} is missing from the repository {}, so "
        "the pin is wrong",
        weights.revision, weights.file, weights.repo));
  if (is_retryable_status(status)) {
    const auto header = response.header("retry-after");
    return {fmt::format("HTTP {}", status), true,
            header ? retry_after_delay(*header) : std::nullopt};
  }
  return final_failure(fmt::format("HTTP {}", status));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> download(const WeightsDescriptor& weights,
                                                         const std::string& url,
                                                         const std::filesystem::path& cache_path,
                                                         const Sleeper& sleep) {
  const Settings settings = read_settings();
  const http::Limits limits{.body_seconds = settings.body_timeout_seconds};
  const auto fail = [&](std::string message) {
    return std::unexpected(Error(errors::Download{url, std::move(message)}));
  };

  // Remembered across attempts: a second mismatch ends the download even if other failures came in
  // between.
  bool had_mismatch = false;
  for (std::uint32_t retries = 0;; ++retries) {
    // A placeholder; each branch below replaces it or returns.
    Failure failure = final_failure({});
    auto response = http::get(url, limits);
    if (!response) {
      auto& error = response.error();
      failure = error.final ? final_failure(std::move(error.message))
                            : retryable_failure(std::move(error.message));
    } else if (response->status < 200 || response->status > 299) {
      failure = classify(*response, weights);
    } else {
      const std::string got = sha256_hex(response->body);
      if (got == weights.sha256) {
        // Reached only after the digest matched, so unverified bytes are not written to the cache.
        store_in_cache(cache_path, response->body);
        return std::move(response->body);
      }
      const Error mismatch = errors::ChecksumMismatch{std::string(weights.sha256), got};
      // Returned as ChecksumMismatch, whereas a first mismatch on the last permitted attempt is
      // reported as a Download error.
      if (had_mismatch) return std::unexpected(mismatch);
      had_mismatch = true;
      failure = retryable_failure(mismatch.display());
    }

    if (!failure.retryable) return fail(std::move(failure.message));
    // With attempts at 4, retries runs from 0 to 3 and the fourth failure returns here without
    // another sleep. This relies on attempts being at least 1, which attempts_from ensures.
    if (retries + 1 == settings.attempts)
      return fail(fmt::format("gave up after {} attempts; the last failed with: {}",
                              settings.attempts, failure.message));
    // A delay asked for by the server replaces the back-off and gets no jitter.
    const auto delay =
        failure.retry_after.value_or(backoff_delay(retries, wall_clock_nanos()));
    if (sleep) sleep(delay);
    else std::this_thread::sleep_for(delay);
  }
}

}  // namespace lirra::hub
