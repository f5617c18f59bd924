#include "engine/model/directory_reader.hpp"

#include <limits>

#include "engine/archive/bytes.hpp"
#include "engine/compute/kernels/half.hpp"
#include "engine/compute/kernels/linear_tiles.hpp"

namespace quenta {
namespace {

std::size_t element_count(std::initializer_list<std::uint64_t> dims) {
  std::size_t n = 1;
  for (std::uint64_t d : dims) n *= d;
  return n;
}

}  // namespace

std::vector<float> widen_halves(const std::uint8_t* data, std::size_t count) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = half_to_float(read_u16(data + 2 * i));
  return out;
}

std::vector<float> copy_floats(const std::uint8_t* data, std::size_t count) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = read_f32(data + 4 * i);
  return out;
}

const TensorEntry* DirectoryReader::take(TensorKind kind, std::initializer_list<std::uint64_t> dims) {
  if (failed_ || position_ >= entries_.size()) {
    failed_ = true;
    return nullptr;
  }
  const TensorEntry& e = entries_[position_++];
  bool matches = e.kind == kind && e.rank == dims.size();
  std::size_t i = 0;
  // Once the rank differs, the short circuit keeps e.dims from being indexed, so a longer dims
  // list cannot run past it.
  for (std::uint64_t d : dims) matches = matches && e.dims[i++] == d;
  if (!matches) {
    failed_ = true;
    return nullptr;
  }
  return &e;
}

const std::uint16_t* DirectoryReader::half(std::initializer_list<std::uint64_t> dims) {
  const TensorEntry* e = take(TensorKind::half, dims);
  return e ? reinterpret_cast<const std::uint16_t*>(e->data) : nullptr;
}

std::vector<float> DirectoryReader::half_as_floats(std::initializer_list<std::uint64_t> dims) {
  const TensorEntry* e = take(TensorKind::half, dims);
  return e ? widen_halves(e->data, element_count(dims)) : std::vector<float>{};
}

std::vector<float> DirectoryReader::single(std::initializer_list<std::uint64_t> dims) {
  const TensorEntry* e = take(TensorKind::single, dims);
  return e ? copy_floats(e->data, element_count(dims)) : std::vector<float>{};
}

QuantMatrix DirectoryReader::quantized(std::uint64_t rows, std::uint64_t columns) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  const std::size_t at = position_;
  const TensorEntry* e = take(TensorKind::quantized, {rows, columns});
  // The kernels know the levels of codes 0 to 5 only.
  if (e == nullptr || rows > kMax || columns > kMax || e->code < 0 || e->code > 5) {
    failed_ = true;
    return {};
  }
  QuantMatrix view = quant_matrix_view(e->data, static_cast<std::int32_t>(rows),
                                       static_cast<std::int32_t>(columns), e->code);
  std::vector<float>& scales = group_scales_[at];
  if (scales.empty()) scales = widen_group_scales(view);
  view.scales = scales.data();
  if (code_tiles_ != nullptr) {
    std::vector<std::uint8_t>& tiles = (*code_tiles_)[at];
    if (tiles.empty()) tiles = tile_codes(view);
    view.tiles = tiles.empty() ? nullptr : tiles.data();
  }
  return view;
}

}  // namespace quenta
