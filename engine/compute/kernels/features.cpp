/*
 * Settles which processor features the kernels may use: the detected flags, cut down to the level
 * named in QUENTA_CPU_FEATURES if it is set.
 */
#include "engine/compute/kernels/features.hpp"

#include <cstdlib>

namespace quenta {

std::optional<CpuFeatures> feature_level(std::string_view name) {
  if (name == "portable") return CpuFeatures{};
  if (name == "avx2") return CpuFeatures{.has_avx2 = true};
  if (name == "avx512") return CpuFeatures{.has_avx2 = true, .has_avx512 = true};
  // This level leaves has_bf16 off; only "native" lets it through.
  if (name == "vnni") return CpuFeatures{.has_avx2 = true, .has_avx512 = true, .has_vnni = true};
  if (name == "native")
    return CpuFeatures{.has_avx2 = true, .has_avx512 = true, .has_vnni = true, .has_bf16 = true};
  return std::nullopt;
}

CpuFeatures intersect(const CpuFeatures& a, const CpuFeatures& b) {
  return {.has_avx2 = a.has_avx2 && b.has_avx2,
          .has_avx512 = a.has_avx512 && b.has_avx512,
          .has_vnni = a.has_vnni && b.has_vnni,
          .has_bf16 = a.has_bf16 && b.has_bf16};
}

const CpuFeatures& cpu_features() {
  // The static initialiser runs once, even with several threads calling, so later changes to the
  // environment variable have no effect.
  static const CpuFeatures flags = [] {
    CpuFeatures detected = orrin::platform::detect_cpu_features();
    if (const char* level = std::getenv("QUENTA_CPU_FEATURES")) {
      // An unknown name gives nullopt and leaves the detected flags uncapped.
      if (auto allowed = feature_level(level)) detected = intersect(detected, *allowed);
    }
    return detected;
  }();
  return flags;
}

}  // namespace quenta
