/*
 * Turns a stored failure into the text a user reads. display visits the variant with one lambda
 * per failure type, merged into a single callable by Overloaded; a lambda either returns a fixed
 * literal or formats the failure's own fields into one. tag_text and os_error_text give tags and
 * system errors their printed form. Reasons go in as stored, so the code that raises a failure
 * decides how they read.
 */
#include "binding/error.hpp"

#include <fmt/core.h>

#include "text/utf8.hpp"

namespace lirra {

namespace {

// Inherits the call operator of each lambda it is built from, so overload resolution picks the one
// whose parameter matches the failure. C++20 deduces the template arguments from the braced list
// without a deduction guide.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Pads to eight upper-case digits, the form in which the messages below spell tags: 0x5E12A84
// becomes "0x05E12A84".
std::string tag_text(std::uint32_t tag) { return fmt::format("0x{:08X}", tag); }

// The wording depends on the platform, so the number goes with it. On Linux, system error 2 reads
// "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace


std::string Error::display() const {
  using namespace errors;
  // There is no catch-all lambda, so a type added to Error::Variant without a text here fails to
  // compile. std::visit also needs one return type for all of them, hence the explicit std::string
  // on lambdas that return a bare literal.
  return std::visit(
      Overloaded{
          [](const SlotInUse&) -> std::string {
            // Adjacent literals join with nothing between them, so the space at the end of a piece
            // separates words and only \n starts a new line.
            return "the engine slot for this model is already in use by another instance in "
                   "this process\n"
                   "The engine is one process-global runtime with no handles that holds one "
                   "model per kind, so one Brannic and one Lirra can exist at a time, not two of "
                   "either.\n"
                   "Help: drop the existing instance before building another of the same model, "
                   "or share it behind a mutex.";
          },
          [](const WeightsConflict&) -> std::string {
            return "different weights of the same kind are already loaded in this process\n"
                   "The engine copies the archive on the first load of each kind and offers no "
                   "way to unload it.\n"
                   "Help: build every instance of a model from the same weights, or run the "
                   "second archive in its own process.";
          },
          [](const WrongModel& e) {
            // e.kind is the kind asked for, not the one found, so {0} names the wanted model in
            // both the first line and the help. Numbered fields let one argument appear twice.
            return fmt::format(
                "the weights are not a {0} archive\n"
                "Brannic 3 and Lirra archives share one magic tag, and this one holds the other "
                "model; it was not loaded.\n"
                "Help: build a {0} from {1} through {2}, and hand this archive to the other "
                "model's builder.",
                display_name(e.kind), archive_file_name(e.kind), weights_type_name(e.kind));
          },
          [](const UnsupportedWeights& e) {
            // Two failures share this type: a tag equal to kArchiveTag means the data after it was
            // bad, any other tag means the wrong sort of file. Without the split, the first case
            // would report the right tag as wrong.
            const std::string detail =
                e.tag == kArchiveTag
                    ? fmt::format("magic tag {} is right, but the tensor directory after it is "
                                  "truncated or malformed",
                                  tag_text(e.tag))
                    : fmt::format("magic tag {} is not a Brannic 3 or Lirra archive",
                                  tag_text(e.tag));
            // Both tags are typed out in this text instead of being formatted from kArchiveTag, so
            // a new tag value has to be entered here by hand as well.
            return fmt::format(
                "unsupported weights: {}\n"
                "Brannic 3 and Lirra archives start with the little-endian tag 0x05E12A84; "
                "0x05E12A83 is a Brannic 2 archive, which the linked engine cannot read.\n"
                "Help: download brannic3.qent from Quenta-Labs/brannic3 or lirra.qent from "
                "Quenta-Labs/lirra, or call Weights::fetch().",
                detail);
          },
          [](const EngineRejected&) -> std::string {
            // With no reason or kind to print, this text names both models; EngineRejectedReason
            // below is the form that carries them.
            return "the engine rejected the weight archive\n"
                   "The magic tag was right but the engine could not load the bytes as a Brannic "
                   "3 or Lirra model, which usually means a truncated or corrupted download.\n"
                   "Help: delete the cached archive and fetch it again, or verify its SHA-256.";
          },
          [](const EngineRejectedReason& e) {
            return fmt::format(
                "the engine rejected the {} archive: {}\n"
                "The magic tag was right but the engine could not load the bytes, which usually "
                "means a truncated or corrupted download.\n"
                "Help: delete the cached archive and fetch it again, or verify its SHA-256.",
                display_name(e.kind), e.reason);
          },
          [](const PrefixFailed&) -> std::string {
            return "the engine could not initialise the conversation prefix\n"
                   "brannic_init returned a non-positive token count, which happens when the "
                   "weights are not loaded or the tool index path does not exist.\n"
                   "Help: check that the tool index path exists and that the weights loaded "
                   "successfully.";
          },
          [](const PrefixFailedReason& e) {
            return fmt::format(
                "the engine could not initialise the conversation prefix: {}\n"
                "The system prompt and the tool declarations must fit the context window "
                "together, and a tool index path must exist.\n"
                "Help: shorten the system prompt or declare fewer tools, and check that the tool "
                "index path exists.",
                e.reason);
          },
          [](const CompletionFailed& e) {
            return fmt::format(
                "the engine failed to complete the request: {}\n"
                "Help: reset the conversation, shorten the input, or raise max_new_tokens.",
                e.reason);
          },
          [](const ResponseTruncated& e) {
            // e.size is the buffer's size in bytes, not the length the full response would have
            // had.
            return fmt::format(
                "the engine truncated its response to fill the {} byte output buffer\n"
                "The engine truncates without reporting it, so the JSON envelope is incomplete.\n"
                "Help: lower max_new_tokens, ask for fewer tool calls in one turn, or turn word "
                "timestamps off.",
                e.size);
          },
          [](const EmbedFailed&) -> std::string {
            return "the engine failed to embed the input\n"
                   "brannic_embed returned a negative value, which happens when no weights are "
                   "loaded.\n"
                   "Help: build the Brannic from valid weights before embedding.";
          },
          [](const EmbedFailedReason& e) {
            return fmt::format(
                "the engine failed to embed the input: {}\n"
                "Help: build the Brannic from valid weights before embedding, and report the "
                "reason above if they are.",
                e.reason);
          },
          [](const InteriorNul& e) {
            // e.subject follows "the" both times, so it must be a bare noun phrase: "prompt" gives
            // "the prompt contains" and "from the prompt". The doubled backslash prints a visible
            // \0 instead of putting a real NUL into the text.
            return fmt::format(
                "the {0} contains an interior NUL byte\n"
                "The engine takes NUL-terminated C strings, so a NUL inside the text would "
                "silently cut it short.\n"
                "Help: strip '\\0' from the {0} before passing it in.",
                e.subject);
          },
          [](const NoSpeechModel&) -> std::string {
            return "no speech model is loaded in this process\n"
                   "An audio completion transcribes the clip with Lirra before Brannic answers "
                   "it, and the engine holds no Lirra weights yet.\n"
                   "Help: build a Lirra once in this process before completing audio; its "
                   "weights stay loaded after it is dropped.";
          },
          [](const ClipTooLong& e) {
            // 480000 is 30 seconds times 16000 samples per second. The limit is written into the
            // text, so it must change together with the check that raises this error; the wording
            // fits counts from 480001 up.
            return fmt::format(
                "the clip is {} samples long, more than the 480000 the engine accepts\n"
                "The engine takes at most 30 seconds of 16 kHz mono audio in one call.\n"
                "Help: split the clip into chunks of at most 30 seconds and send them one at a "
                "time.",
                e.count);
          },
          [](const NonFiniteSample& e) {
            return fmt::format(
                "sample {} of the clip is not a finite number\n"
                "The engine expects 16 kHz mono PCM in [-1, 1], and a NaN or an infinity would "
                "poison every frame it touches.\n"
                "Help: check the decoder or resampler that produced the clip, or replace "
                "non-finite samples with 0.0.",
                e.index);
          },
          [](const TranscribeFailed& e) {
            return fmt::format(
                "the engine failed to transcribe the clip: {}\n"
                "Help: check that the clip is 16 kHz mono PCM in [-1, 1], and that the Lirra "
                "weights loaded successfully.",
                e.reason);
          },
          [](const EmbedClipFailed& e) {
            return fmt::format(
                "the engine failed to embed the clip: {}\n"
                "Help: check that the clip is 16 kHz mono PCM in [-1, 1], and that the Lirra "
                "weights loaded successfully.",
                e.reason);
          },
          [](const UnsupportedLanguage& e) {
            // The names and the codes are two lists in the same order, English with en through
            // Polish with pl; a new language needs an entry in both.
            return fmt::format(
                "unsupported language {}\n"
                "Lirra transcribes English, German, French, Spanish, Italian, Dutch and Polish.\n"
                "Help: use one of en, de, fr, es, it, nl or pl, or leave the language unset to "
                "detect it.",
                debug_quote(e.code));
          },
          [](const KeywordLineBreak& e) {
            // The keyword holds a line break, so printing it raw would split the first line of
            // this text; it goes through debug_quote instead.
            return fmt::format(
                "the keyword {} contains a line break\n"
                "Keywords reach the engine as one newline-separated list, so a line break inside "
                "one would silently split it in two.\n"
                "Help: pass each word or phrase as its own keyword.",
                debug_quote(e.keyword));
          },
          [](const EnvelopeParse& e) {
            // The response is neither quoted nor shortened here, so the cut that response_excerpt
            // makes has to happen before the Error is built.
            return fmt::format(
                "the engine returned an envelope this binding could not parse: {}\n"
                "Response: {}\n"
                "Help: this is a bug or an engine newer than the pinned one; please report the "
                "response above.",
                e.error, e.response);
          },
          [](const ToolArguments& e) {
            return fmt::format(
                "the tool call arguments do not fit the requested type: {}\n"
                "Help: the model fills arguments from the JSON schema you declared; relax the "
                "type, or tighten the schema so the engine cannot produce this shape.",
                e.error);
          },
          [](const ToolDeclarations& e) {
            return fmt::format(
                "the tool declarations could not be serialised: {}\n"
                "Help: check the `parameters` value of each Tool; it must be plain JSON.",
                e.error);
          },
          [](const Filesystem& e) {
            // Carries a std::error_code, the type read_all and create_new return on failure, so
            // their errors fit without conversion.
            return fmt::format(
                "filesystem error: {}\n"
                "Help: check that the path exists and that this process may read and write it.",
                os_error_text(e.error));
          },
          [](const Download& e) {
            // The variable names are part of the text, so renaming one where it is read means
            // changing it here too.
            return fmt::format(
                "could not download weights from {}: {}\n"
                "Help: retry, or download the archive by hand and point QUENTA_BRANNIC_WEIGHTS "
                "(Brannic) or QUENTA_LIRRA_WEIGHTS (Lirra) at it.",
                e.url, e.message);
          },
          [](const ChecksumMismatch& e) {
            // Both fields are strings, so swapping them would compile and silently reverse the
            // message; the pinned value comes first.
            return fmt::format(
                "the downloaded weights do not match their pinned checksum\n"
                "Expected sha256 {}, got {}.\n"
                "Help: the download was corrupted or the remote file changed; retry, and report "
                "the mismatch if it persists.",
                e.expected, e.got);
          },
      },
      value_);
}

}  // namespace lirra
