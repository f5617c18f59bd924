// The engine's tokenizer against the training toolkit's SentencePiece model: the
// vocabulary blob the archive writer stores, and encodings SentencePiece produced for
// corpus sentences and awkward texts (training/assets/tokenizer/encode-cases.tsv).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/tokenizer/tokenizer.hpp"

namespace {

const std::string assets = ORRIN_TOKENIZER_ASSETS;

// A file that cannot be opened gives an empty vector, which the size check in SetUp() turns into a
// failure.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Turns \t and \n into the real characters; a backslash before another character yields that
// character, so a doubled one gives a single backslash. A lone backslash at the end is kept.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Case {
  std::string text;
  std::vector<std::int32_t> ids;
};

std::vector<Case> read_cases() {
  std::vector<Case> cases;
  std::ifstream in(assets + "/encode-cases.tsv");
  std::string line;
  while (std::getline(in, line)) {
    // The ids follow the last tab, so an earlier one would stay part of the text. Lines with no
    // tab are skipped.
    const auto tab = line.rfind('\t');
    if (tab == std::string::npos) continue;
    Case c{unescape(line.substr(0, tab)), {}};
    std::istringstream ids(line.substr(tab + 1));
    for (std::int32_t id; ids >> id;) c.ids.push_back(id);
    cases.push_back(std::move(c));
  }
  return cases;
}

// Loads the vocabulary afresh for each test. blob_ is declared before tok_, so it is destroyed
// after it and outlives the tokenizer.
class TokenizerParity : public ::testing::Test {
 protected:
  void SetUp() override {
    blob_ = read_bytes(assets + "/vocabulary.bin");
    // A fatal failure in SetUp() keeps the test body from running on an unloaded tokenizer.
    ASSERT_GE(blob_.size(), 24u) << "vocabulary.bin missing";
    auto loaded = quenta::Tokenizer::load(blob_, 0);
    ASSERT_TRUE(loaded.has_value());
    tok_ = std::move(*loaded);
  }
  std::vector<std::uint8_t> blob_;
  quenta::Tokenizer tok_;
};

}  // namespace

TEST_F(TokenizerParity, SpecialIdsAndLanguageTokens) {
  EXPECT_EQ(tok_.unknown_id(), 0);
  EXPECT_EQ(tok_.start_id(), 1);
  EXPECT_EQ(tok_.end_id(), 2);
  EXPECT_EQ(tok_.special_a(), 3);
  EXPECT_TRUE(tok_.add_prefix());
  EXPECT_TRUE(tok_.byte_fallback());
  // The seven language tokens are the last entries of the vocabulary, so the list starts at size()
  // - 7.
  const auto languages = quenta::language_list(tok_, tok_.size() - 7);
  ASSERT_TRUE(languages.has_value());
  EXPECT_EQ(*languages, (std::vector<std::string>{"en", "de", "fr", "es", "it", "nl", "pl"}));
}

TEST_F(TokenizerParity, EncodesAndDetokenisesLikeSentencePiece) {
  const auto cases = read_cases();
  // Without this an absent or cut case file would pass with no mismatches.
  ASSERT_GT(cases.size(), 1000u);
  int mismatches = 0;
  for (const auto& c : cases) {
    const auto ids = tok_.encode(c.text, true);
    // Both checks share one counter: the first five mismatches are printed, the rest only counted,
    // and the final check reports the total.
    if (ids != c.ids && ++mismatches <= 5) ADD_FAILURE() << "encode differs for: " << c.text;
    if (tok_.detokenize(c.ids) != c.text && ++mismatches <= 5) ADD_FAILURE() << "detokenise differs for: " << c.text;
  }
  EXPECT_EQ(mismatches, 0);
}
