/*
 * Builds the lookup tables that turn stored codes into levels, and from them the codebook for
 * attention-cache rows. Codes 2, 3 and 4 take their levels from the archive's values, while
 * ternary and binary levels are fixed constants divided by sqrt(128). The 8-bit levels are scaled
 * so that the largest magnitude maps to 127.
 */
#include "engine/compute/kernels/level_tables.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace quenta {
namespace {

void fill_8bit(CodeLevels& c, int count) {
  for (int i = 0; i < count; ++i) {
    const long q = std::lroundf(c.values[i] / c.scale);
    c.q8[i] = static_cast<std::int8_t>(std::clamp(q, -127L, 127L));
  }
  // Flipping the top bit adds 128: -127 becomes 1, 0 becomes 128 and 127 becomes 255.
  for (int i = 0; i < 16; ++i) c.u8[i] = static_cast<std::uint8_t>(c.q8[i]) ^ 0x80u;
}

CodeLevels codebook_levels(std::span<const float> values) {
  CodeLevels c;
  // 16 values give bit_width(15) = 4 bits.
  c.bits = static_cast<int>(std::bit_width(values.size() - 1));
  float largest = 0.0f;
  for (std::size_t i = 0; i < values.size(); ++i) {
    c.values[i] = values[i];
    largest = std::max(largest, std::fabs(values[i]));
  }
  // An all-zero codebook gets scale 1 to avoid dividing by zero.
  c.scale = largest > 0.0f ? largest / 127.0f : 1.0f;
  fill_8bit(c, static_cast<int>(values.size()));
  return c;
}

}  // namespace

LevelTables build_level_tables(std::span<const float, 28> codebook) {
  LevelTables t;
  std::copy(codebook.begin(), codebook.end(), t.levels.begin());
  t.codes[2] = codebook_levels(codebook.subspan(0, 4));
  t.codes[3] = codebook_levels(codebook.subspan(4, 8));
  t.codes[4] = codebook_levels(codebook.subspan(12, 16));
  t.codes[0] = t.codes[4];

  const float root_group = std::sqrt(128.0f);
  const float a = 1.2240064f / root_group;
  t.levels[28] = -a;
  t.levels[29] = 0.0f;
  t.levels[30] = a;
  CodeLevels& ternary = t.codes[5];
  ternary.bits = 2;
  ternary.scale = a / 127.0f;
  ternary.values = {0.0f, a, 0.0f, -a};  // stored value 2 decodes to 0 like value 0
  ternary.q8 = {0, 127, 0, -127};

  const float b = 0.7978845f / root_group;
  t.levels[31] = -b;
  t.levels[32] = b;
  CodeLevels& binary = t.codes[1];
  binary.bits = 1;
  binary.scale = b / 127.0f;
  binary.values = {-b, b};
  binary.q8 = {-127, 127};
  // These two tables set q8 directly and bypass fill_8bit, so their unsigned form is filled here.
  for (CodeLevels* c : {&ternary, &binary})
    for (int i = 0; i < 16; ++i) c->u8[i] = static_cast<std::uint8_t>(c->q8[i]) ^ 0x80u;
  return t;
}

std::optional<CacheCodebook> build_cache_codebook(const LevelTables& tables, int bits) {
  if (bits < 2 || bits > 4) return std::nullopt;
  const CodeLevels& levels = tables.of(bits);
  CacheCodebook c;
  c.bits = bits;
  const int count = 1 << bits;
  // Each threshold is the midpoint of neighbouring levels times sqrt(2), the factor cache_scale
  // also carries: levels 1 and 3 give 2.83.
  for (int i = 0; i + 1 < count; ++i)
    c.thresholds[i] = (levels.values[i] + levels.values[i + 1]) * 0.70710677f;
  c.cache_scale = levels.scale * 1.4142135f;
  c.q8 = levels.q8;
  return c;
}

}  // namespace quenta
