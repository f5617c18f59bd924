#include "engine/keyword_trie/keyword_trie.hpp"

#include <algorithm>
#include <cstddef>
#include <queue>

namespace quenta {
namespace {

std::string_view trim_spaces_and_tabs(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The keyword as given, lower-cased and title-cased (ASCII letters only), without repeats.
std::vector<std::string> variants(std::string_view keyword) {
  std::string lowered(keyword);
  std::ranges::transform(lowered, lowered.begin(), lower);
  std::string titled(keyword);
  for (std::size_t i = 0; i < titled.size(); ++i)
    titled[i] = i == 0 || keyword[i - 1] == ' ' ? upper(keyword[i]) : lower(keyword[i]);

  std::vector<std::string> out{std::string(keyword)};
  for (std::string* v : {&lowered, &titled})
    if (std::ranges::find(out, *v) == out.end()) out.push_back(std::move(*v));
  return out;
}

// Only ordinary and byte tokens may be spelled by a keyword; an id outside
// the vocabulary could never be scored.
bool spellable(const Tokenizer& tokenizer, std::span<const std::int32_t> ids) {
  return std::ranges::all_of(ids, [&](std::int32_t id) {
    if (id < 0 || id >= tokenizer.size()) return false;
    const std::uint8_t kind = tokenizer.kind(id);
    return kind == static_cast<std::uint8_t>(TokenKind::ordinary) || kind == static_cast<std::uint8_t>(TokenKind::byte);
  });
}

// The child of `node` for `token`, or -1.
std::int32_t child(const KeywordTrie::Node& node, std::int32_t token) {
  const auto it = std::ranges::lower_bound(node.children, token, {}, &std::pair<std::int32_t, std::int32_t>::first);
  return it != node.children.end() && it->first == token ? it->second : -1;
}

void insert(KeywordTrie& trie, std::span<const std::int32_t> ids, bool at_start) {
  std::int32_t at = 0;
  for (const std::int32_t token : ids) {
    std::int32_t next = child(trie.nodes[static_cast<std::size_t>(at)], token);
    if (next < 0) {
      next = static_cast<std::int32_t>(trie.nodes.size());
      KeywordTrie::Node node;
      node.depth = trie.nodes[static_cast<std::size_t>(at)].depth + 1;
      node.start_only = at == 0 && at_start;
      trie.nodes.push_back(std::move(node));
      auto& children = trie.nodes[static_cast<std::size_t>(at)].children;
      const auto place = std::ranges::lower_bound(children, token, {}, &std::pair<std::int32_t, std::int32_t>::first);
      children.insert(place, {token, next});
    }
    at = next;
  }
  trie.nodes[static_cast<std::size_t>(at)].terminal = true;
}

// Breadth-first: a node links to the deepest proper suffix of its path that is
// also a path from the root, never through a start-only node.
void link_failures(KeywordTrie& trie) {
  std::queue<std::int32_t> queue;
  for (const auto& [token, z] : trie.nodes[0].children) {
    trie.nodes[static_cast<std::size_t>(z)].failure = 0;
    queue.push(z);
  }
  while (!queue.empty()) {
    const std::int32_t u = queue.front();
    queue.pop();
    for (const auto& [token, z] : trie.nodes[static_cast<std::size_t>(u)].children) {
      std::int32_t y = trie.nodes[static_cast<std::size_t>(u)].failure;
      std::int32_t target = 0;
      for (;;) {
        const std::int32_t c = child(trie.nodes[static_cast<std::size_t>(y)], token);
        if (c >= 0 && !trie.nodes[static_cast<std::size_t>(c)].start_only) {
          target = c;
          break;
        }
        if (y == 0) break;
        y = trie.nodes[static_cast<std::size_t>(y)].failure;
      }
      trie.nodes[static_cast<std::size_t>(z)].failure = target;
      queue.push(z);
    }
  }
}

}  // namespace

KeywordTrie build_keyword_trie(const Tokenizer& tokenizer, std::string_view keywords) {
  KeywordTrie trie;
  trie.nodes.emplace_back();
  for (std::size_t begin = 0; begin <= keywords.size();) {
    const std::size_t feed = keywords.find('\n', begin);
    const std::size_t end = feed == std::string_view::npos ? keywords.size() : feed;
    const std::string_view keyword = trim_spaces_and_tabs(keywords.substr(begin, end - begin));
    begin = end + 1;
    if (keyword.empty()) continue;
    for (const std::string& v : variants(keyword)) {
      for (const bool at_start : {false, true}) {
        const std::vector<std::int32_t> ids = tokenizer.encode(at_start ? v : " " + v, false);
        if (!ids.empty() && spellable(tokenizer, ids)) insert(trie, ids, at_start);
      }
    }
  }
  link_failures(trie);
  return trie;
}

std::string transcript_text(const Tokenizer& tokenizer, std::span<const std::int32_t> ids) {
  return tokenizer.detokenize(ids);
}

}  // namespace quenta
