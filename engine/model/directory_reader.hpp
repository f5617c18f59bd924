#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "engine/archive/archive.hpp"
#include "engine/compute/kernels/quant_matrix.hpp"

namespace quenta {

// Walks the directory position by position, checking each tensor's kind and
// shape. A failed check sets failed() and later reads return empty views, so
// a loader can read a whole layout and test once at the end.
class DirectoryReader {
 public:
  // group_scales receives the widened scales of every quantised matrix, at
  // the matrix's directory position; code_tiles, when given, the load-time
  // layout of the 4-bit ones (linear_tiles.hpp).
  DirectoryReader(std::span<const TensorEntry> entries, std::vector<std::vector<float>>& group_scales,
                  std::vector<std::vector<std::uint8_t>>* code_tiles = nullptr)
      : entries_(entries), group_scales_(group_scales), code_tiles_(code_tiles) {}

  bool failed() const { return failed_; }
  std::size_t position() const { return position_; }
  void fail() { failed_ = true; }

  // A binary16 tensor of exactly these dimensions, read in place.
  const std::uint16_t* half(std::initializer_list<std::uint64_t> dims);
  // The same, widened to float.
  std::vector<float> half_as_floats(std::initializer_list<std::uint64_t> dims);
  // A 32-bit float tensor, copied.
  std::vector<float> single(std::initializer_list<std::uint64_t> dims);
  // A block-quantised matrix with its widened group scales.
  QuantMatrix quantized(std::uint64_t rows, std::uint64_t columns);

 private:
  const TensorEntry* take(TensorKind kind, std::initializer_list<std::uint64_t> dims);

  std::span<const TensorEntry> entries_;
  std::vector<std::vector<float>>& group_scales_;
  std::vector<std::vector<std::uint8_t>>* code_tiles_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

// Values of a binary16 or float tensor already checked by the parser.
std::vector<float> widen_halves(const std::uint8_t* data, std::size_t count);
std::vector<float> copy_floats(const std::uint8_t* data, std::size_t count);

}  // namespace quenta
