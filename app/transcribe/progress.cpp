#include "app/transcribe/progress.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <unistd.h>

namespace orrin::transcribe {
namespace {

constexpr int kBarWidth = 20;

}  // namespace

Progress::Style Progress::style_for(std::FILE* out, bool quiet) {
  if (quiet) return Style::Quiet;
  return ::isatty(::fileno(out)) ? Style::Bar : Style::Lines;
}

void Progress::begin(const std::string& source, std::optional<double> total_s) {
  source_ = source;
  total_s_ = total_s;
  done_s_ = 0;
  pieces_ = 0;
  began_ = std::chrono::steady_clock::now();
  drawn_ = false;
}

double Progress::speed() const {
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
  return done_s_ / std::max(wall, 0.001);
}

std::string Progress::bar_line() const {
  std::string bar;
  std::string of;
  if (total_s_ && *total_s_ > 0) {
    const int filled = static_cast<int>(std::clamp(done_s_ / *total_s_, 0.0, 1.0) * kBarWidth);
    bar = fmt::format("[{:#<{}}{:-<{}}]  ", "", filled, "", kBarWidth - filled);
    of = fmt::format("/{:.1f}", *total_s_);
  }
  return fmt::format("{}{} piece{}   {:.1f}{} s   {:.2f}x real time", bar, pieces_, pieces_ == 1 ? "" : "s", done_s_,
                     of, speed());
}

std::string Progress::plain_line() const {
  const std::string of = total_s_ ? fmt::format(" of {:.1f} s", *total_s_) : std::string();
  return fmt::format("orrin-transcribe: {}: piece {} done, {:.1f} s{}, {:.2f}x real time", source_, pieces_, done_s_, of,
                     speed());
}

void Progress::piece_done(double audio_done_s) {
  done_s_ = audio_done_s;
  ++pieces_;
  switch (style_) {
    case Style::Quiet: return;
    case Style::Bar:
      // Carriage return and erase to the end of the line: the bar is redrawn in place.
      fmt::print(out_, "\r{}: {}\x1b[K", source_, bar_line());
      drawn_ = true;
      break;
    case Style::Lines: fmt::print(out_, "{}\n", plain_line()); break;
  }
  std::fflush(out_);
}

void Progress::end() {
  if (style_ == Style::Bar && drawn_) {
    fmt::print(out_, "\n");
    std::fflush(out_);
  }
  drawn_ = false;
}

}  // namespace orrin::transcribe
