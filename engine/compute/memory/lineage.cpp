#include "engine/compute/memory/lineage.hpp"

#include <algorithm>

namespace quenta {

void Lineage::reset(std::size_t logits, std::size_t attention, std::size_t capacity) {
  logits_ = logits;
  attention_ = attention;
  capacity_ = capacity;
  nodes_.clear();
  free_.clear();
  // The whole budget is reserved once and never moved: a growing vector's
  // copy would hold the old and the new room at once, and the allocator
  // keeps both resident afterwards. Reserved room is backed only where a
  // record is written.
  const std::size_t room = capacity * stride();
  if (data_.capacity() < room) {
    data_.clear();
    data_.shrink_to_fit();
    data_.reserve(room);
  }
}

std::int32_t Lineage::open(std::int32_t parent, std::int32_t input) {
  std::int32_t record = 0;
  if (!free_.empty()) {
    record = free_.back();
    free_.pop_back();
  } else {
    if (nodes_.size() >= capacity_) return -1;
    record = static_cast<std::int32_t>(nodes_.size());
    nodes_.emplace_back();
    const std::size_t used = nodes_.size() * stride();
    if (data_.size() < used) data_.resize(used);
  }
  nodes_[static_cast<std::size_t>(record)] = {.parent = parent, .holds = 1, .input = input};
  if (parent >= 0) ++nodes_[static_cast<std::size_t>(parent)].holds;
  return record;
}

void Lineage::hold(std::int32_t record) {
  if (record >= 0) ++nodes_[static_cast<std::size_t>(record)].holds;
}

void Lineage::release(std::int32_t record) {
  while (record >= 0 && --nodes_[static_cast<std::size_t>(record)].holds == 0) {
    free_.push_back(record);
    record = nodes_[static_cast<std::size_t>(record)].parent;
  }
}

std::vector<std::int32_t> Lineage::chain(std::int32_t record) const {
  std::vector<std::int32_t> records;
  for (; record >= 0; record = nodes_[static_cast<std::size_t>(record)].parent) records.push_back(record);
  std::ranges::reverse(records);
  return records;
}

std::span<const float> Lineage::logits(std::int32_t record) const { return {floats(record), logits_}; }

std::span<const float> Lineage::attention(std::int32_t record) const {
  return {floats(record) + logits_, attention_};
}

}  // namespace quenta
