#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/transcribe/cues.hpp"
#include "app/transcribe/file_transcript.hpp"

namespace orrin::transcribe {

enum class Format { Text, Json, Srt, Vtt };

// "text", "json", "srt" or "vtt".
std::optional<Format> find_format(std::string_view name);

// Plain text: each input's transcript on a line of its own.
std::string render_text(std::span<const FileTranscript> transcripts);
// JSON: one object per input, each on one line:
// {"file":"a.wav","duration":12.5,"language":"en","text":"...",
//  "pieces":[{"start":0,"end":12.5,"language":"en"}],
//  "words":[{"word":"Hello","start":0.12,"end":0.48,"probability":0.97},...]}
// (language: the first piece's; probability null when the engine gave none;
// "words" left out without words).
std::string render_json(std::span<const FileTranscript> transcripts, bool with_words);
// Subtitles: SubRip (00:00:01,250 --> 00:00:03,000) and WebVTT.
std::string render_srt(std::span<const Cue> cues);
std::string render_vtt(std::span<const Cue> cues);

// HH:MM:SS followed by the separator and milliseconds.
std::string subtitle_time(double seconds, char separator);

}  // namespace orrin::transcribe
