#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace orrin::transcribe {

// Progress of one input on standard error: a bar redrawn in place on a
// terminal (pieces done, audio seconds, speed), a plain line per piece
// otherwise, nothing when quiet.
class Progress {
 public:
  enum class Style { Quiet, Bar, Lines };
  Progress(Style style, std::FILE* out) : style_(style), out_(out) {}

  // Style::Bar when out is a terminal, else Lines (Quiet when quiet).
  static Style style_for(std::FILE* out, bool quiet);

  void begin(const std::string& source, std::optional<double> total_s);
  void piece_done(double audio_done_s);
  void end();

  // "[########------------]  3 pieces   84.0/180.0 s   2.31x real time"
  std::string bar_line() const;
  // "orrin-transcribe: a.wav: piece 3 done, 84.0 s of 180.0 s, 2.31x real time"
  std::string plain_line() const;

 private:
  double speed() const;

  Style style_;
  std::FILE* out_;
  std::string source_;
  std::optional<double> total_s_;
  double done_s_ = 0;
  unsigned pieces_ = 0;
  std::chrono::steady_clock::time_point began_;
  bool drawn_ = false;
};

}  // namespace orrin::transcribe
