/*
 * Pins the exact text that each error shows to a user. One table pairs an Error with its expected
 * lines; a parameterised test compares them, and a second test walks the same table to prove that
 * no alternative of the variant was left out. The remaining tests cover what could upset the line
 * layout: an error text nested inside another, and caller text with line breaks or unprintable
 * characters, which debug_quote has to escape.
 */
#include "binding/error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace lirra {
namespace {

using namespace errors;

// One error value with the lines it must display. `name` becomes part of the googletest name, so
// it has to be unique in the table and may hold only letters, digits and underscores. `lines`
// carry no line breaks of their own; joined() puts them in.
struct DisplayCase {
  const char* name;
  Error error;
  std::vector<std::string> lines;
  // googletest finds this function through the argument's type and uses it to print the parameter.
  // Without it the parameter would be shown as a dump of its raw bytes.
  friend void PrintTo(const DisplayCase& c, std::ostream* out) { *out << c.name; }
};

// Puts a line break between lines and none at the end: {"a", "b"} gives "a\nb", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  // The break depends on whether any text has been gathered yet, not on the position in the list,
  // so the first line must not be empty.
  for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// Shared by the Download case and the nested checksum test, so both hold display() to the same
// closing line.
const char kDownloadHelp[] =
    "Help: retry, or download the archive by hand and point QUENTA_BRANNIC_WEIGHTS (Brannic) or "
    "QUENTA_LIRRA_WEIGHTS (Lirra) at it.";
// The middle line for UnsupportedWeights does not depend on the tag found; the first line alone
// changes with it.
const char kTagLine[] =
    "Brannic 3 and Lirra archives start with the little-endian tag 0x05E12A84; 0x05E12A83 is a "
    "Brannic 2 archive, which the linked engine cannot read.";
const char kTagHelp[] =
    "Help: download brannic3.qent from Quenta-Labs/brannic3 or lirra.qent from "
    "Quenta-Labs/lirra, or call Weights::fetch().";

// The lines follow one layout: the first says what failed, the last begins with "Help: ", and
// those between, if there are any, give the background. The texts are spelled out here instead of
// being built from the library's own constants, so a change of wording in display() has to be
// repeated in this table. A new alternative of the variant needs at least one entry, or the
// coverage test below fails.
std::vector<DisplayCase> display_cases() {
  // Several entries exist for their numbers. Tag 0x05E12A84 is the right one, so its message
  // blames the directory after it, while other tags are called foreign and shown as eight
  // upper-case digits: 0 becomes 0x00000000 and 0xabcdef01 becomes 0xABCDEF01. Thirty seconds at
  // 16 kHz are 480000 samples, which makes 480001 the shortest clip that is too long. Error 2 of
  // the system category is the Linux code for a missing file, and its wording comes from the C
  // library.
  return {
      {"SlotInUse", SlotInUse{},
       {"the engine slot for this model is already in use by another instance in this process",
        "The engine is one process-global runtime with no handles that holds one model per kind, "
        "so one Brannic and one Lirra can exist at a time, not two of either.",
        "Help: drop the existing instance before building another of the same model, or share it "
        "behind a mutex."}},
      {"WeightsConflict", WeightsConflict{},
       {"different weights of the same kind are already loaded in this process",
        "The engine copies the archive on the first load of each kind and offers no way to unload "
        "it.",
        "Help: build every instance of a model from the same weights, or run the second archive "
        "in its own process."}},
      {"WrongModelLirra", WrongModel{ModelKind::Lirra},
       {"the weights are not a Lirra archive",
        "Brannic 3 and Lirra archives share one magic tag, and this one holds the other model; it "
        "was not loaded.",
        "Help: build a Lirra from lirra.qent through lirra::Weights, and hand this archive to the "
        "other model's builder."}},
      {"WrongModelBrannic", WrongModel{ModelKind::Brannic},
       {"the weights are not a Brannic archive",
        "Brannic 3 and Lirra archives share one magic tag, and this one holds the other model; it "
        "was not loaded.",
        "Help: build a Brannic from brannic3.qent through brannic::Weights, and hand this archive "
        "to the other model's builder."}},
      {"UnsupportedWeightsRightTag", UnsupportedWeights{0x05E12A84},
       {"unsupported weights: magic tag 0x05E12A84 is right, but the tensor directory after it "
        "is truncated or malformed",
        kTagLine, kTagHelp}},
      {"UnsupportedWeightsOldTag", UnsupportedWeights{0x05E12A83},
       {"unsupported weights: magic tag 0x05E12A83 is not a Brannic 3 or Lirra archive", kTagLine,
        kTagHelp}},
      {"UnsupportedWeightsZero", UnsupportedWeights{0},
       {"unsupported weights: magic tag 0x00000000 is not a Brannic 3 or Lirra archive", kTagLine,
        kTagHelp}},
      {"UnsupportedWeightsHexCase", UnsupportedWeights{0xabcdef01},
       {"unsupported weights: magic tag 0xABCDEF01 is not a Brannic 3 or Lirra archive", kTagLine,
        kTagHelp}},
      {"EngineRejected", EngineRejected{},
       {"the engine rejected the weight archive",
        "The magic tag was right but the engine could not load the bytes as a Brannic 3 or Lirra "
        "model, which usually means a truncated or corrupted download.",
        "Help: delete the cached archive and fetch it again, or verify its SHA-256."}},
      {"EngineRejectedReason", EngineRejectedReason{ModelKind::Lirra, "failed to load .qent speech model"},
       {"the engine rejected the Lirra archive: failed to load .qent speech model",
        "The magic tag was right but the engine could not load the bytes, which usually means a "
        "truncated or corrupted download.",
        "Help: delete the cached archive and fetch it again, or verify its SHA-256."}},
      {"PrefixFailed", PrefixFailed{},
       {"the engine could not initialise the conversation prefix",
        "brannic_init returned a non-positive token count, which happens when the weights are not "
        "loaded or the tool index path does not exist.",
        "Help: check that the tool index path exists and that the weights loaded successfully."}},
      {"PrefixFailedReason", PrefixFailedReason{"too long"},
       {"the engine could not initialise the conversation prefix: too long",
        "The system prompt and the tool declarations must fit the context window together, and a "
        "tool index path must exist.",
        "Help: shorten the system prompt or declare fewer tools, and check that the tool index "
        "path exists."}},
      {"CompletionFailed", CompletionFailed{"out of context"},
       {"the engine failed to complete the request: out of context",
        "Help: reset the conversation, shorten the input, or raise max_new_tokens."}},
      {"ResponseTruncated", ResponseTruncated{262144},
       {"the engine truncated its response to fill the 262144 byte output buffer",
        "The engine truncates without reporting it, so the JSON envelope is incomplete.",
        "Help: lower max_new_tokens, ask for fewer tool calls in one turn, or turn word "
        "timestamps off."}},
      {"EmbedFailed", EmbedFailed{},
       {"the engine failed to embed the input",
        "brannic_embed returned a negative value, which happens when no weights are loaded.",
        "Help: build the Brannic from valid weights before embedding."}},
      {"EmbedFailedReason", EmbedFailedReason{"no model"},
       {"the engine failed to embed the input: no model",
        "Help: build the Brannic from valid weights before embedding, and report the reason above "
        "if they are."}},
      {"InteriorNul", InteriorNul{"keywords"},
       {"the keywords contains an interior NUL byte",
        "The engine takes NUL-terminated C strings, so a NUL inside the text would silently cut "
        "it short.",
        "Help: strip '\\0' from the keywords before passing it in."}},
      {"NoSpeechModel", NoSpeechModel{},
       {"no speech model is loaded in this process",
        "An audio completion transcribes the clip with Lirra before Brannic answers it, and the "
        "engine holds no Lirra weights yet.",
        "Help: build a Lirra once in this process before completing audio; its weights stay "
        "loaded after it is dropped."}},
      {"ClipTooLong", ClipTooLong{480001},
       {"the clip is 480001 samples long, more than the 480000 the engine accepts",
        "The engine takes at most 30 seconds of 16 kHz mono audio in one call.",
        "Help: split the clip into chunks of at most 30 seconds and send them one at a time."}},
      {"NonFiniteSample", NonFiniteSample{7},
       {"sample 7 of the clip is not a finite number",
        "The engine expects 16 kHz mono PCM in [-1, 1], and a NaN or an infinity would poison "
        "every frame it touches.",
        "Help: check the decoder or resampler that produced the clip, or replace non-finite "
        "samples with 0.0."}},
      {"TranscribeFailed", TranscribeFailed{"audio limit is 30 s"},
       {"the engine failed to transcribe the clip: audio limit is 30 s",
        "Help: check that the clip is 16 kHz mono PCM in [-1, 1], and that the Lirra weights "
        "loaded successfully."}},
      {"EmbedClipFailed", EmbedClipFailed{"invalid audio"},
       {"the engine failed to embed the clip: invalid audio",
        "Help: check that the clip is 16 kHz mono PCM in [-1, 1], and that the Lirra weights "
        "loaded successfully."}},
      {"UnsupportedLanguage", UnsupportedLanguage{"xx"},
       {"unsupported language \"xx\"",
        "Lirra transcribes English, German, French, Spanish, Italian, Dutch and Polish.",
        "Help: use one of en, de, fr, es, it, nl or pl, or leave the language unset to detect "
        "it."}},
      {"KeywordLineBreak", KeywordLineBreak{"a\nb"},
       {"the keyword \"a\\nb\" contains a line break",
        "Keywords reach the engine as one newline-separated list, so a line break inside one "
        "would silently split it in two.",
        "Help: pass each word or phrase as its own keyword."}},
      {"EnvelopeParse", EnvelopeParse{"duplicate member \"text\" at line 1, column 20", "{\"text\":1}"},
       {"the engine returned an envelope this binding could not parse: duplicate member \"text\" "
        "at line 1, column 20",
        "Response: {\"text\":1}",
        "Help: this is a bug or an engine newer than the pinned one; please report the response "
        "above."}},
      {"ToolArguments", ToolArguments{"missing field `city`"},
       {"the tool call arguments do not fit the requested type: missing field `city`",
        "Help: the model fills arguments from the JSON schema you declared; relax the type, or "
        "tighten the schema so the engine cannot produce this shape."}},
      {"ToolDeclarations", ToolDeclarations{"key must be a string"},
       {"the tool declarations could not be serialised: key must be a string",
        "Help: check the `parameters` value of each Tool; it must be plain JSON."}},
      {"Filesystem", Filesystem{std::error_code(2, std::system_category())},
       {"filesystem error: No such file or directory (os error 2)",
        "Help: check that the path exists and that this process may read and write it."}},
      {"Download", Download{"https://hub.example/r/resolve/abc/lirra.qent", "HTTP 403"},
       {"could not download weights from https://hub.example/r/resolve/abc/lirra.qent: HTTP 403",
        kDownloadHelp}},
      {"ChecksumMismatch", ChecksumMismatch{std::string(64, 'a'), std::string(64, 'b')},
       {"the downloaded weights do not match their pinned checksum",
        "Expected sha256 " + std::string(64, 'a') + ", got " + std::string(64, 'b') + ".",
        "Help: the download was corrupted or the remote file changed; retry, and report the "
        "mismatch if it persists."}},
  };
}

// Carries no state of its own; it ties the table entries to the TEST_P below, which runs once for
// each entry.
class DisplayText : public testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayText, MatchesItsLinesExactly) {
  const auto& c = GetParam();
  const std::string text = c.error.display();
  EXPECT_EQ(text, joined(c.lines));
  // A caller that prints the text adds the final line break itself, as the fetch probe does with
  // "%s\n".
  EXPECT_FALSE(text.ends_with('\n'));
  // The character after the last line break starts the last line. In a text of one line rfind
  // returns npos, and npos + 1 wraps round to 0, so the whole text would be checked.
  EXPECT_TRUE(text.substr(text.rfind('\n') + 1).starts_with("Help: "));
}

// The lambda names each instance after its entry in place of a running number, so a failure shows
// at once which error is affected. googletest refuses duplicate names and names with other
// characters than it allows.
INSTANTIATE_TEST_SUITE_P(EveryVariant, DisplayText, testing::ValuesIn(display_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Guards the table itself: without this test a new error could be added and its text never be
// compared with anything.
TEST(ErrorDisplay, CoversAllTwentySixVariants) {
  // One flag for each alternative, with the size taken from the variant type, so it grows along
  // with the variant.
  std::vector<bool> seen(std::variant_size_v<Error::Variant>);
  // index() is the position of the alternative held. Entries of the same type set the same flag
  // again, as the four UnsupportedWeights entries do.
  for (const auto& c : display_cases()) seen[c.error.value().index()] = true;
  // The fixed number makes adding or removing an alternative a deliberate step: this line and the
  // test's name have to change with it.
  EXPECT_EQ(std::variant_size_v<Error::Variant>, 26u);
  // EXPECT lets the loop run on, so one run lists every uncovered index.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i;
}

// A download that gives up puts the display text of its last failure inside its own message. The
// inner line breaks must survive, and the outer help must still come last.
TEST(ErrorDisplay, RetriedChecksumMismatchKeepsItsLinesInsideDownload) {
  const std::string inner = Error(ChecksumMismatch{"e", "g"}).display();
  const std::string text = Error(Download{"https://h/x", "gave up after 1 attempts; the last "
                                                         "failed with: " + inner})
                               .display();
  // The inner text has three lines and so two breaks. Its first line continues the Download line,
  // and the Download help adds one more break: 2 + 1 = 3.
  EXPECT_EQ(std::ranges::count(text, '\n'), 3);
  // The inner text ends in a help line of its own, so this makes sure that the outer one follows
  // it.
  EXPECT_TRUE(text.ends_with(kDownloadHelp));
}

// `quoted` includes the surrounding quotation marks, because debug_quote adds them itself.
struct QuoteCase {
  std::string text;
  std::string quoted;
};

TEST(DebugQuote, EscapesWhatDoesNotPrintAndNothingElse) {
  const std::vector<QuoteCase> cases = {
      {"xx", "\"xx\""},
      {"", "\"\""},
      {"a\nb", "\"a\\nb\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"\r\t", "\"\\r\\t\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"\u200b", "\"\\u{200b}\""},
      {"\u00a0", "\"\\u{a0}\""},
      {"Zürich 東京 '", "\"Zürich 東京 '\""},
      {"\xff", "\"\\u{fffd}\""},
  };
  // The failure message names the expected form, because the raw text may not be visible in a log.
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted) << c.quoted;
}

// The line break in the keyword must be shown as the two characters \n. A raw one would add a
// fourth line and make the count 3.
TEST(ErrorDisplay, KeywordWithLineFeedStaysThreeLines) {
  const std::string text = Error(KeywordLineBreak{"a\nb"}).display();
  EXPECT_EQ(std::ranges::count(text, '\n'), 2);
}

}  // namespace
}  // namespace lirra
