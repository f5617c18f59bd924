#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace quenta {

// The levels of one entry code, indexed by the stored code value.
struct CodeLevels {
  int bits = 0;
  float scale = 1.0f;                      // level scale s_c: real level = 8-bit level x scale
  std::array<float, 16> values{};          // float levels (dequantisation)
  std::array<std::int8_t, 16> q8{};        // 8-bit levels
  std::array<std::uint8_t, 16> u8{};       // 8-bit levels XOR 0x80 (unsigned form for VNNI)
};

// Reconstruction levels of every weight code, built once from the archive's
// 28 codebook values: 4 levels for code 2, 8 for code 3, 16 for code 4, plus
// the fixed ternary (code 5) and binary (code 1) levels.
struct LevelTables {
  static constexpr int kFloatLevels = 33;
  std::array<float, kFloatLevels> levels{};  // code 2 @0, code 3 @4, code 4 @12, code 5 @28, code 1 @31
  std::array<CodeLevels, 6> codes{};         // by entry code; [0] repeats code 4

  // The float-level vector's first index for an entry code.
  static constexpr int start(int code) {
    switch (code) {
      case 1: return 31;
      case 2: return 0;
      case 3: return 4;
      case 5: return 28;
      default: return 12;
    }
  }
  const CodeLevels& of(int code) const { return codes[static_cast<std::size_t>(code)]; }
};

LevelTables build_level_tables(std::span<const float, 28> codebook);

// How attention-cache rows of J-bit codes are written and read back (J = 2, 3
// or 4): element codes count the thresholds strictly below the normalised
// value; a code reads back as levels.q8[code] x cache_scale x row norm.
struct CacheCodebook {
  int bits = 0;
  std::array<float, 15> thresholds{};  // 2^J - 1 used
  float cache_scale = 1.0f;
  std::array<std::int8_t, 16> q8{};  // the 8-bit levels of code J
};

// nullopt unless J is 2, 3 or 4.
std::optional<CacheCodebook> build_cache_codebook(const LevelTables& tables, int bits);

}  // namespace quenta
