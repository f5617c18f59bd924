#pragma once

#include "text/debug_quote.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "binding/model_kind.hpp"

namespace lirra {

// The binding's failures. Each variant has a fixed display text (Error::display)
// that the worker shows to the user, so its wording is part of the interface.
// The Brannic variants (conversation, embedding, tools) are never raised here.
namespace errors {

struct SlotInUse {};
struct WeightsConflict {};
struct WrongModel {
  ModelKind kind;  // the kind that was asked for
};
struct UnsupportedWeights {
  std::uint32_t tag;
};
struct EngineRejected {};
struct EngineRejectedReason {
  ModelKind kind;
  std::string reason;
};
struct PrefixFailed {};
struct PrefixFailedReason {
  std::string reason;
};
struct CompletionFailed {
  std::string reason;
};
struct ResponseTruncated {
  std::size_t size;
};
struct EmbedFailed {};
struct EmbedFailedReason {
  std::string reason;
};
struct InteriorNul {
  std::string subject;
};
struct NoSpeechModel {};
struct ClipTooLong {
  std::size_t count;
};
struct NonFiniteSample {
  std::size_t index;
};
struct TranscribeFailed {
  std::string reason;
};
struct EmbedClipFailed {
  std::string reason;
};
struct UnsupportedLanguage {
  std::string code;
};
struct KeywordLineBreak {
  std::string keyword;
};
struct EnvelopeParse {
  std::string error;     // the JSON reader's description, with line and column
  std::string response;  // already cut to 200 characters + "... (truncated)"
};
struct ToolArguments {
  std::string error;
};
struct ToolDeclarations {
  std::string error;
};
struct Filesystem {
  std::error_code error;
};
struct Download {
  std::string url;
  std::string message;
};
struct ChecksumMismatch {
  std::string expected;
  std::string got;
};

}  // namespace errors

class Error {
 public:
  using Variant = std::variant<
      errors::SlotInUse, errors::WeightsConflict, errors::WrongModel, errors::UnsupportedWeights,
      errors::EngineRejected, errors::EngineRejectedReason, errors::PrefixFailed,
      errors::PrefixFailedReason, errors::CompletionFailed, errors::ResponseTruncated,
      errors::EmbedFailed, errors::EmbedFailedReason, errors::InteriorNul, errors::NoSpeechModel,
      errors::ClipTooLong, errors::NonFiniteSample, errors::TranscribeFailed,
      errors::EmbedClipFailed, errors::UnsupportedLanguage, errors::KeywordLineBreak,
      errors::EnvelopeParse, errors::ToolArguments, errors::ToolDeclarations, errors::Filesystem,
      errors::Download, errors::ChecksumMismatch>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  Error(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: implicit by design

  const Variant& value() const { return value_; }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V& as() const {
    return std::get<V>(value_);
  }

  // The user-facing text: lines separated by single line feeds, the last one
  // starting "Help: ", no line feed at the end.
  std::string display() const;

 private:
  Variant value_;
};

// Codes and keywords appear in error texts in their debugging form.
using orrin::debug_quote;

}  // namespace lirra
