#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
  // Forgets every record; `logits` and `attention` floats a record from now on.
  void reset(std::size_t logits, std::size_t attention);

  // A new record of position `parent`'s position + 1 (or of the first
  // position when parent is -1), held once, for the caller to fill. A
  // record's storage stays where it is until the next reset.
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
  static constexpr std::size_t kBlockRecords = 16;

  float* floats(std::int32_t record) const {
    const auto r = static_cast<std::size_t>(record);
    return blocks_[r / kBlockRecords].get() + (r % kBlockRecords) * stride();
  }
  std::size_t stride() const { return logits_ + attention_; }

  std::size_t logits_ = 0;
  std::size_t attention_ = 0;
  std::vector<Node> nodes_;
  // Records in blocks of kBlockRecords, allocated as needed and not filled
  // beforehand, so only records in use are backed by memory.
  std::vector<std::unique_ptr<float[]>> blocks_;
  std::size_t block_stride_ = 0;     // the stride the blocks were sized for
  std::vector<std::int32_t> free_;  // dropped records, reused first
};

}  // namespace quenta
