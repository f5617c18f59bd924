#include "app/transcribe/piece_cutter.hpp"

#include "app/chunker/split.hpp"

namespace orrin::transcribe {

void PieceCutter::append(std::span<const float> samples) { held_.insert(held_.end(), samples.begin(), samples.end()); }

std::optional<Piece> PieceCutter::next() {
  const std::size_t offset = start_ - base_;
  // With more than 28 s in hand the cut is searched only inside them, so the
  // audio still to come cannot move it.
  if (!finished_ && held_.size() - offset <= chunker::kLongestPiece) return std::nullopt;
  const auto local = chunker::next_span(held_, offset);
  if (!local) return std::nullopt;

  Piece piece;
  piece.span = {local->start + base_, local->end + base_, local->next_start + base_, local->overlaps};
  piece.samples.assign(held_.begin() + static_cast<std::ptrdiff_t>(local->start),
                       held_.begin() + static_cast<std::ptrdiff_t>(local->end));
  start_ = piece.span.next_start;
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(local->next_start));
  base_ = start_;
  return piece;
}

}  // namespace orrin::transcribe
