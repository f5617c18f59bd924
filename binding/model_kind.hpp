#pragma once

#include <cstdint>
#include <string_view>

namespace lirra {

// Every weight archive this engine reads starts with this little-endian tag.
inline constexpr std::uint32_t kArchiveTag = 0x05E12A84;

// The two kinds of model the engine holds, one slot each. The values are the
// bit numbers brannic_loaded_models reports them under.
enum class ModelKind : std::uint8_t { Brannic = 0, Lirra = 1 };

inline constexpr std::string_view display_name(ModelKind kind) {
  return kind == ModelKind::Brannic ? "Brannic" : "Lirra";
}

// Names used in messages only.
inline constexpr std::string_view archive_file_name(ModelKind kind) {
  return kind == ModelKind::Brannic ? "brannic3.qent" : "lirra.qent";
}

inline constexpr std::string_view weights_type_name(ModelKind kind) {
  return kind == ModelKind::Brannic ? "brannic::Weights" : "lirra::Weights";
}

}  // namespace lirra
