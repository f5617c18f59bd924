#include "app/transcribe/formats.hpp"

#include <cmath>

#include <fmt/core.h>

#include "text/json_quote.hpp"

namespace orrin::transcribe {
namespace {

std::string json_object(const FileTranscript& t, bool with_words) {
  std::string out = fmt::format("{{\"file\":{},\"duration\":{:.3f},\"language\":{},\"text\":{}", json_quoted(t.source),
                                t.audio_s, t.language ? json_quoted(*t.language) : std::string("null"),
                                json_quoted(t.text));
  out += ",\"pieces\":[";
  for (std::size_t i = 0; i < t.pieces.size(); ++i) {
    const PieceSummary& piece = t.pieces[i];
    out += fmt::format("{}{{\"start\":{:.3f},\"end\":{:.3f},\"language\":{}}}", i > 0 ? "," : "", piece.start_s,
                       piece.end_s, piece.language ? json_quoted(*piece.language) : std::string("null"));
  }
  out += ']';
  if (with_words) {
    out += ",\"words\":[";
    for (std::size_t i = 0; i < t.words.size(); ++i) {
      const worker::Word& w = t.words[i];
      if (i > 0) out += ',';
      out += fmt::format("{{\"word\":{},\"start\":{:.3f},\"end\":{:.3f},\"probability\":{}}}", json_quoted(w.text),
                         w.start, w.end, w.confidence ? fmt::format("{:.4f}", w.confidence->value) : "null");
    }
    out += ']';
  }
  return out + "}\n";
}

// WebVTT gives these three characters a meaning of their own in cue text.
std::string vtt_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<Format> find_format(std::string_view name) {
  if (name == "text") return Format::Text;
  if (name == "json") return Format::Json;
  if (name == "srt") return Format::Srt;
  if (name == "vtt") return Format::Vtt;
  return std::nullopt;
}

std::string render_text(std::span<const FileTranscript> transcripts) {
  std::string out;
  for (const FileTranscript& t : transcripts) out += t.text + '\n';
  return out;
}

std::string render_json(std::span<const FileTranscript> transcripts, bool with_words) {
  std::string out;
  for (const FileTranscript& t : transcripts) out += json_object(t, with_words);
  return out;
}

std::string subtitle_time(double seconds, char separator) {
  const auto ms = static_cast<long long>(std::llround(std::max(seconds, 0.0) * 1000.0));
  return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, separator, ms % 1000);
}

std::string render_srt(std::span<const Cue> cues) {
  std::string out;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    out += fmt::format("{}\n{} --> {}\n", i + 1, subtitle_time(cues[i].start, ','), subtitle_time(cues[i].end, ','));
    for (const std::string& line : cues[i].lines) out += line + '\n';
    out += '\n';
  }
  return out;
}

std::string render_vtt(std::span<const Cue> cues) {
  std::string out = "WEBVTT\n\n";
  for (const Cue& cue : cues) {
    out += fmt::format("{} --> {}\n", subtitle_time(cue.start, '.'), subtitle_time(cue.end, '.'));
    for (const std::string& line : cue.lines) out += vtt_escaped(line) + '\n';
    out += '\n';
  }
  return out;
}

}  // namespace orrin::transcribe
