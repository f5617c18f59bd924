#include "app/self_test/summary.hpp"

#include <fmt/core.h>

#include "app/self_test/lower_case.hpp"

namespace orrin::self_test {

std::string summary_line(const Summary& s) {
  return fmt::format(
      "{{\"version\":{},\"target\":{},\"audio_s\":{:.2f},\"chunks\":{},\"ready_ms\":{},\"decode_ms\":{},"
      "\"rtf\":{:.3f},\"language\":{},\"words\":{},\"transcript\":{},\"biased_ms\":{},"
      "\"biased_transcript\":{},\"worker_exit\":{},\"matched\":{}}}\n",
      json_quoted(s.version), json_quoted(s.target), s.audio_s, s.chunks, s.ready_ms, s.decode_ms, s.rtf,
      s.language ? json_quoted(*s.language) : std::string("null"), s.words, json_quoted(s.transcript),
      s.biased_ms, json_quoted(s.biased_transcript), s.worker_exit, s.matched ? "true" : "false");
}

std::string build_target() {
#if defined(__x86_64__) || defined(_M_X64)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr std::string_view arch = "aarch64";
#else
  constexpr std::string_view arch = "unknown";
#endif
#if defined(_WIN32)
  constexpr std::string_view os = "windows";
#elif defined(__linux__)
  constexpr std::string_view os = "linux";
#else
  constexpr std::string_view os = "unknown";
#endif
  return fmt::format("{}-{}", arch, os);
}

std::int64_t exit_number(const platform::ExitStatus& status) {
  if (status.code) return *status.code;
  return status.signal ? -std::int64_t{*status.signal} : -1;
}

std::string display_form(const platform::ExitStatus& status) {
  if (status.code) {
    const auto code = static_cast<std::uint32_t>(*status.code);
    if (code & 0x80000000u) return fmt::format("exit code: {:#x}", code);
    return fmt::format("exit code: {}", *status.code);
  }
  if (status.signal) return fmt::format("signal: {}", *status.signal);
  return "exit status unknown";
}

bool transcript_matches(std::string_view transcript, const std::optional<std::string>& expected_word) {
  if (!expected_word) return true;
  return lower_case(transcript).find(lower_case(*expected_word)) != std::string::npos;
}

}  // namespace orrin::self_test
