/*
 * Converts between text and token ids. Encoding writes spaces as markers, cuts out user-defined
 * pieces, and passes each stretch between them to a merge step that starts from single characters
 * and joins neighbours whose combined text is a token. Whatever remains without a token becomes
 * byte tokens or the unknown id. Decoding joins the stored texts and bytes and turns the markers
 * back into spaces. Both directions only read the tables filled at load time.
 */
#include <algorithm>
#include <queue>

#include "engine/tokenizer/tokenizer.hpp"

namespace quenta {
namespace {

constexpr std::string_view kSpaceMarker = "\xE2\x96\x81";

bool is_control(std::uint8_t kind) {
  return kind == static_cast<std::uint8_t>(TokenKind::control) ||
         kind == static_cast<std::uint8_t>(TokenKind::control_alt);
}

// Length of the UTF-8 character that starts with `lead`; invalid leads count 1.
std::size_t utf8_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  return 1;
}

}  // namespace

std::string spaces_from_markers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // substr shortens at the end of the text, so an incomplete marker there does not match and is
    // copied byte by byte.
    if (text.substr(i, kSpaceMarker.size()) == kSpaceMarker) {
      out.push_back(' ');
      i += kSpaceMarker.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::string Tokenizer::token_text(std::int32_t id) const {
  // The range check must come first, as kind() indexes its table unchecked.
  if (id < 0 || id >= size() || is_control(kind(id))) return {};
  if (kind(id) == static_cast<std::uint8_t>(TokenKind::byte)) return std::string(1, static_cast<char>(byte_value(id)));
  return spaces_from_markers(raw_text(id));
}

std::string Tokenizer::detokenize(std::span<const std::int32_t> ids) const {
  std::string raw;
  for (std::int32_t id : ids) {
    if (id < 0 || id >= size() || is_control(kind(id))) continue;
    if (kind(id) == static_cast<std::uint8_t>(TokenKind::byte)) {
      raw.push_back(static_cast<char>(byte_value(id)));
    } else {
      raw += raw_text(id);
    }
  }
  // Markers are replaced only after joining, so one spelled by three byte tokens still becomes a
  // space, which token_text on each id would not give.
  std::string text = spaces_from_markers(raw);
  // Removes at most one space, the counterpart of the marker encode can put in front.
  if (add_prefix_ && !text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

std::int32_t Tokenizer::lookup(std::string_view text) const {
  // Needs ids_by_text_ in the same byte order that load sorted by. Among equal texts this finds
  // the lowest id.
  const auto it = std::lower_bound(ids_by_text_.begin(), ids_by_text_.end(), text,
                                   [this](std::int32_t id, std::string_view t) { return raw_text(id) < t; });
  if (it == ids_by_text_.end() || raw_text(*it) != text) return -1;
  return *it;
}

std::vector<std::int32_t> Tokenizer::encode(std::string_view text, bool add_prefix) const {
  std::string working;
  // A space grows from one byte to three, so this covers a text of spaces plus the leading marker.
  working.reserve(text.size() * 3 + kSpaceMarker.size());
  if (add_prefix && add_prefix_) working += kSpaceMarker;
  for (char c : text) {
    if (c == ' ') {
      working += kSpaceMarker;
    } else {
      working.push_back(c);
    }
  }

  std::vector<std::int32_t> ids;
  const std::string_view all = working;
  std::size_t pending_start = 0;
  std::size_t pos = 0;
  while (pos < all.size()) {
    const auto piece = std::find_if(user_pieces_.begin(), user_pieces_.end(), [&](const std::string& p) {
      // An empty piece would match everywhere without moving pos, and the loop would never end.
      return !p.empty() && all.substr(pos, p.size()) == p;
    });
    if (piece != user_pieces_.end()) {
      encode_segment(all.substr(pending_start, pos - pending_start), ids);
      // Always found, because each user piece is a copy of a stored token text.
      ids.push_back(lookup(*piece));
      pos += piece->size();
      pending_start = pos;
    } else {
      // Steps by whole characters, so a piece is not matched in the middle of a valid one. The
      // minimum stops a character cut off at the end from passing it.
      pos += std::min(utf8_length(static_cast<std::uint8_t>(all[pos])), all.size() - pos);
    }
  }
  encode_segment(all.substr(pending_start), ids);
  return ids;
}

void Tokenizer::encode_segment(std::string_view segment, std::vector<std::int32_t>& out) const {
  if (segment.empty()) return;
  // A linked list kept in a vector, so indices stay valid while symbols merge. Length 0 marks a
  // symbol absorbed by its left neighbour.
  struct Symbol {
    std::size_t start;
    std::size_t length;
    std::int32_t prev;
    std::int32_t next;
  };
  std::vector<Symbol> symbols;
  for (std::size_t pos = 0; pos < segment.size();) {
    const std::size_t length = std::min(utf8_length(static_cast<std::uint8_t>(segment[pos])), segment.size() - pos);
    const auto index = static_cast<std::int32_t>(symbols.size());
    symbols.push_back({pos, length, index - 1, index + 1});
    pos += length;
  }
  symbols.back().next = -1;

  struct Pair {
    float score;
    std::int32_t left;
    std::size_t length;
  };
  // Highest score first; on equal scores the leftmost pair.
  const auto lower = [](const Pair& a, const Pair& b) {
    return a.score < b.score || (a.score == b.score && a.left > b.left);
  };
  std::priority_queue<Pair, std::vector<Pair>, decltype(lower)> queue(lower);
  // Queues the symbol and its right neighbour if their joined text is a token.
  const auto try_pair = [&](std::int32_t left) {
    if (left < 0) return;
    const Symbol& a = symbols[static_cast<std::size_t>(left)];
    if (a.next < 0) return;
    const Symbol& b = symbols[static_cast<std::size_t>(a.next)];
    const std::size_t length = a.length + b.length;
    const std::int32_t id = lookup(segment.substr(a.start, length));
    if (id >= 0) queue.push({score(id), left, length});
  };
  for (std::int32_t i = 0; i + 1 < static_cast<std::int32_t>(symbols.size()); ++i) try_pair(i);

  while (!queue.empty()) {
    const Pair pair = queue.top();
    queue.pop();
    Symbol& left = symbols[static_cast<std::size_t>(pair.left)];
    // Queued pairs are not removed when a merge outdates them, so they are dropped here: the left
    // symbol was absorbed or has no right neighbour.
    if (left.length == 0 || left.next < 0) continue;
    Symbol& right = symbols[static_cast<std::size_t>(left.next)];
    // If "a" and "b" were queued with length 2 and "b" has since become "bc", the sum is 3 and the
    // entry is stale. The start never moves, so an equal length means the same text.
    if (left.length + right.length != pair.length) continue;
    left.length += right.length;
    right.length = 0;
    left.next = right.next;
    if (left.next >= 0) symbols[static_cast<std::size_t>(left.next)].prev = pair.left;
    // The grown symbol has new pairs on both sides.
    try_pair(left.prev);
    try_pair(pair.left);
  }

  // Symbol 0 has no left neighbour to absorb it, so it always heads the list.
  for (std::int32_t i = 0; i >= 0; i = symbols[static_cast<std::size_t>(i)].next) {
    const Symbol& symbol = symbols[static_cast<std::size_t>(i)];
    const std::string_view text = segment.substr(symbol.start, symbol.length);
    const std::int32_t id = lookup(text);
    if (id >= 0) {
      out.push_back(id);
    } else if (byte_fallback_) {
      // One id per byte: a two-byte character without a token gives two ids.
      for (char c : text) {
        // A byte without its own token can only be marked unknown.
        const std::int32_t byte_id = byte_table_[static_cast<std::uint8_t>(c)];
        out.push_back(byte_id >= 0 ? byte_id : unknown_id_);
      }
    } else {
      out.push_back(unknown_id_);
    }
  }
}

}  // namespace quenta
