#include "engine/keyword_trie/keyword_trie.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/support/archive_builder.hpp"

namespace quenta {
namespace {

using ::testing::UnorderedElementsAreArray;
using Path = std::vector<std::int32_t>;

const std::string kMarker = "\xE2\x96\x81";

Tokenizer load(const testing::VocabLayout& layout) {
  auto t = Tokenizer::load(testing::vocabulary_blob(layout), 0);
  EXPECT_TRUE(t.has_value());
  return *t;
}

// The model's own vocabulary, as the archive writer stores it.
const Tokenizer& lirra_vocabulary() {
  static const Tokenizer tokenizer = [] {
    std::ifstream in(std::string(ORRIN_TOKENIZER_ASSETS) + "/vocabulary.bin", std::ios::binary);
    const std::vector<std::uint8_t> blob{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto t = Tokenizer::load(blob, 0);
    EXPECT_TRUE(t.has_value()) << "vocabulary.bin";
    return t ? *t : Tokenizer{};
  }();
  return tokenizer;
}

// Ids 0-2 are <unk> (control), <s>, </s>; 3 "▁", 4 "a", 5 "b", 6 "c",
// 7 the user-defined piece "zz". One token per character and no byte
// fallback: a character without a token becomes <unk>.
Tokenizer letters() {
  testing::VocabLayout layout;
  layout.unknown_id = 0;
  layout.start_id = 1;
  layout.end_id = 2;
  layout.byte_fallback = false;
  layout.tokens = {{"<unk>", 0, 2}, {"<s>", 0, 1}, {"</s>", 0, 1}, {kMarker, -1, 0},
                   {"a", -1, 0},    {"b", -1, 0},  {"c", -1, 0},    {"zz", 0, 3}};
  return load(layout);
}
constexpr std::int32_t kSpace = 3, kA = 4, kB = 5, kC = 6;

std::int32_t child(const KeywordTrie& trie, std::int32_t node, std::int32_t token) {
  for (const auto& [t, z] : trie.nodes[static_cast<std::size_t>(node)].children)
    if (t == token) return z;
  return -1;
}

// The node a path of tokens leads to from the root, or -1.
std::int32_t walk(const KeywordTrie& trie, const Path& path) {
  std::int32_t node = 0;
  for (std::int32_t token : path) {
    node = child(trie, node, token);
    if (node < 0) return -1;
  }
  return node;
}

void collect(const KeywordTrie& trie, std::int32_t node, Path& path, std::set<Path>& out) {
  const auto& n = trie.nodes[static_cast<std::size_t>(node)];
  if (n.terminal) out.insert(path);
  for (const auto& [token, z] : n.children) {
    path.push_back(token);
    collect(trie, z, path, out);
    path.pop_back();
  }
}

// Every token sequence that ends a keyword form.
std::set<Path> forms(const KeywordTrie& trie) {
  std::set<Path> out;
  Path path;
  collect(trie, 0, path, out);
  return out;
}

// Structure every trie keeps: sorted unique children, depths one more than
// the parent's, start-only only on the first level.
void expect_well_formed(const KeywordTrie& trie) {
  ASSERT_FALSE(trie.nodes.empty());
  EXPECT_EQ(trie.nodes[0].depth, 0);
  EXPECT_EQ(trie.nodes[0].failure, 0);
  for (const auto& node : trie.nodes) {
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(node.children[i - 1].first, node.children[i].first);
      }
      const auto& z = trie.nodes[static_cast<std::size_t>(node.children[i].second)];
      EXPECT_EQ(z.depth, node.depth + 1);
      if (node.depth > 0) {
        EXPECT_FALSE(z.start_only);
      }
      EXPECT_LT(trie.nodes[static_cast<std::size_t>(z.failure)].depth, z.depth);
      EXPECT_FALSE(trie.nodes[static_cast<std::size_t>(z.failure)].start_only);
    }
  }
}

TEST(KeywordTrie, EmptyTextGivesARootAlone) {
  for (const char* text : {"", "\n", " \t \n\n\t", "\n\n"}) {
    const KeywordTrie trie = build_keyword_trie(letters(), text);
    ASSERT_EQ(trie.nodes.size(), 1u) << '"' << text << '"';
    EXPECT_TRUE(trie.nodes[0].children.empty());
    EXPECT_FALSE(trie.nodes[0].terminal);
  }
}

// Each keyword enters as given, lower-cased and title-cased, without
// repeats, each with a leading space and without one.
TEST(KeywordTrie, VariantsAndFormsOfTheLirraVocabulary) {
  const Tokenizer& t = lirra_vocabulary();
  const KeywordTrie trie = build_keyword_trie(t, "Acme\n  meta data\t");
  expect_well_formed(trie);
  std::vector<Path> expected;
  for (const char* form : {" Acme", "Acme", " acme", "acme", " meta data", "meta data", " Meta Data", "Meta Data"})
    expected.push_back(t.encode(form, false));
  EXPECT_THAT(forms(trie), UnorderedElementsAreArray(expected));
  for (const Path& form : expected) {
    const auto& first = trie.nodes[static_cast<std::size_t>(walk(trie, {form[0]}))];
    EXPECT_EQ(first.start_only, t.token_text(form[0]).front() != ' ') << t.detokenize(form);
  }
}

TEST(KeywordTrie, SameTrieForTheSameKeywords) {
  const Tokenizer& t = lirra_vocabulary();
  const auto paths = [&](const char* text) { return forms(build_keyword_trie(t, text)); };
  EXPECT_EQ(paths("Acme"), paths(" \tAcme \t\n\n")) << "spaces and tabs around a line, empty lines";
  EXPECT_EQ(paths("Acme"), paths("acme")) << "both give Acme and acme";
  const std::set<Path> upper = paths("ACME");
  std::set<Path> expected;
  for (const char* form : {" ACME", "ACME", " acme", "acme", " Acme", "Acme"}) expected.insert(t.encode(form, false));
  EXPECT_EQ(upper, expected) << "as given, lower-cased, title-cased";
}

TEST(KeywordTrie, CarriageReturnIsKeptAndEncoded) {
  const Tokenizer& t = lirra_vocabulary();
  const KeywordTrie trie = build_keyword_trie(t, "velmont\r\n");
  const Path with_return = t.encode(" velmont\r", false);
  ASSERT_GE(walk(trie, with_return), 0);
  EXPECT_TRUE(trie.nodes[static_cast<std::size_t>(walk(trie, with_return))].terminal);
  EXPECT_EQ(forms(trie).count(t.encode(" velmont", false)), 0u);
  EXPECT_EQ(t.token_text(with_return.back()), "\r");
}

TEST(KeywordTrie, FormsWithUnspellableTokensNeverEnter) {
  const Tokenizer t = letters();
  struct Case {
    const char* keywords;
    std::set<Path> forms;
  };
  const std::vector<Case> cases = {
      {"zz", {}},                                           // a user-defined piece
      {"q", {}},                                            // <unk>, a control token
      {"a q", {}},                                          // one such token drops the form
      {"ab", {{kSpace, kA, kB}, {kA, kB}}},                 // title form Ab has no token for A
      {"azz\nbc", {{kSpace, kB, kC}, {kB, kC}}},            // only the keyword at fault goes
  };
  for (const Case& c : cases) EXPECT_EQ(forms(build_keyword_trie(t, c.keywords)), c.forms) << c.keywords;
}

// Spaced forms sharing their first token share its node; an unspaced form
// reaching that node later leaves it open to every hypothesis.
TEST(KeywordTrie, SharedFirstNodeKeepsItsFlags) {
  const Tokenizer t = letters();
  const KeywordTrie trie = build_keyword_trie(t, "ab\nac\n" + kMarker + "b");
  expect_well_formed(trie);
  EXPECT_THAT(forms(trie), UnorderedElementsAreArray(std::set<Path>{
                               {kSpace, kA, kB}, {kA, kB}, {kSpace, kA, kC}, {kA, kC}, {kSpace, kSpace, kB}, {kSpace, kB}}));
  EXPECT_EQ(trie.nodes[0].children.size(), 2u) << "▁ shared by every spaced form, a by the unspaced ones";
  const auto& space = trie.nodes[static_cast<std::size_t>(walk(trie, {kSpace}))];
  EXPECT_FALSE(space.start_only);
  EXPECT_TRUE(trie.nodes[static_cast<std::size_t>(walk(trie, {kSpace, kB}))].terminal) << "the unspaced ▁b";
  EXPECT_TRUE(trie.nodes[static_cast<std::size_t>(walk(trie, {kA}))].start_only);
}

TEST(KeywordTrie, FailureLinksFollowTheLongestSuffixAndSkipStartOnlyNodes) {
  const Tokenizer t = letters();
  // Forms: ▁a▁bc, a▁bc (start-only a), ▁bc, bc (start-only b).
  const KeywordTrie trie = build_keyword_trie(t, "a bc\nbc");
  expect_well_formed(trie);
  const auto failure = [&](const Path& path) {
    const std::int32_t node = walk(trie, path);
    EXPECT_GE(node, 0);
    return node < 0 ? -2 : trie.nodes[static_cast<std::size_t>(node)].failure;
  };
  struct Case {
    Path node, target;
  };
  const std::vector<Case> cases = {
      {{kSpace}, {}},
      {{kA}, {}},
      {{kSpace, kA}, {}},  // a alone is start-only
      {{kSpace, kA, kSpace}, {kSpace}},
      {{kSpace, kA, kSpace, kB}, {kSpace, kB}},
      {{kSpace, kA, kSpace, kB, kC}, {kSpace, kB, kC}},
      {{kA, kSpace, kB, kC}, {kSpace, kB, kC}},
      {{kSpace, kB, kC}, {}},  // b alone is start-only
      {{kB, kC}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.node), walk(trie, c.target)) << ::testing::PrintToString(c.node);
}

// Any bytes at all: control bytes, NUL, invalid UTF-8, a 64 KiB line and
// 10 000 short keywords give a well-formed trie of spellable ids.
TEST(KeywordTrie, ArbitraryBytesKeepTheTrieWellFormed) {
  const Tokenizer& t = lirra_vocabulary();
  std::mt19937 rng(7);
  std::string text;
  for (int line = 0; line < 10000; ++line) {
    const int length = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < length; ++i) text.push_back(static_cast<char>(rng() % 256));
    text.push_back('\n');
  }
  for (int i = 0; i < 65536; ++i) text.push_back(static_cast<char>(rng() % 2 == 0 ? 'a' + rng() % 26 : rng() % 256));
  const KeywordTrie trie = build_keyword_trie(t, text);
  expect_well_formed(trie);
  EXPECT_GT(trie.nodes.size(), 10000u);
  for (const auto& node : trie.nodes)
    for (const auto& [token, z] : node.children) {
      ASSERT_GE(token, 0);
      ASSERT_LT(token, t.size());
      const auto kind = static_cast<TokenKind>(t.kind(token));
      ASSERT_TRUE(kind == TokenKind::ordinary || kind == TokenKind::byte) << token;
      ASSERT_LT(static_cast<std::size_t>(z), trie.nodes.size());
    }
}

TEST(TranscriptText, ControlTokensVanish) {
  const Tokenizer t = letters();
  EXPECT_EQ(transcript_text(t, std::vector<std::int32_t>{1, 2, 0}), "");
  EXPECT_EQ(transcript_text(t, std::vector<std::int32_t>{}), "");
  EXPECT_EQ(transcript_text(t, std::vector<std::int32_t>{1, kSpace, kA, 2, kSpace, kB, -1, 99}), "a b")
      << "the leading space goes with the add-prefix flag; ids outside the vocabulary are skipped";
  const Tokenizer& lirra = lirra_vocabulary();
  EXPECT_EQ(transcript_text(lirra, lirra.encode("Hello, world.", true)), "Hello, world.");
}

}  // namespace
}  // namespace quenta
