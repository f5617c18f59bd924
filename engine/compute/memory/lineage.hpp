#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quenta {

// What the decoder computed for the hypotheses of a search, one record per
// hypothesis and position: the token fed, the logits and the cross-attention
// that word timing reads. A record lives while something holds it: the beam
// entry or finished hypothesis that descends from it, or a record of the next
// position. Records of dropped hypotheses go at once, so what is kept is about
// the chosen text's positions. The storage stays for the next search.
class Lineage {
 public:
  // Forgets every record; `logits` and `attention` floats a record and at
  // most `capacity` records held at once from now on.
  void reset(std::size_t logits, std::size_t attention, std::size_t capacity);

  // A new record of position `parent`'s position + 1 (or of the first
  // position when parent is -1), held once, for the caller to fill; -1 when
  // `capacity` records are held already. The room for `capacity` records is
  // reserved at reset, so opening a record moves no other record.
  std::int32_t open(std::int32_t parent, std::int32_t input);
  float* logits_of(std::int32_t record) { return floats(record); }
  float* attention_of(std::int32_t record) { return floats(record) + logits_; }

  void hold(std::int32_t record);
  // A record that nothing holds any more is dropped, releasing its parent.
  void release(std::int32_t record);

  // The records from the first position to `record`, first position first.
  std::vector<std::int32_t> chain(std::int32_t record) const;

  // Records held now.
  std::size_t records() const { return nodes_.size() - free_.size(); }

  std::int32_t input(std::int32_t record) const { return nodes_[static_cast<std::size_t>(record)].input; }
  std::span<const float> logits(std::int32_t record) const;
  std::span<const float> attention(std::int32_t record) const;

 private:
  struct Node {
    std::int32_t parent = -1;
    std::int32_t holds = 0;
    std::int32_t input = 0;
  };
  float* floats(std::int32_t record) { return data_.data() + static_cast<std::size_t>(record) * stride(); }
  const float* floats(std::int32_t record) const {
    return data_.data() + static_cast<std::size_t>(record) * stride();
  }
  std::size_t stride() const { return logits_ + attention_; }

  std::size_t logits_ = 0;
  std::size_t attention_ = 0;
  std::vector<Node> nodes_;
  std::size_t capacity_ = 0;
  std::vector<float> data_;         // the records opened so far, (logits + attention) each
  std::vector<std::int32_t> free_;  // dropped records, reused first
};

}  // namespace quenta
