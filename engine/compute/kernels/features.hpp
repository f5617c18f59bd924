#pragma once

#include <optional>
#include <string_view>

#include "platform/cpu_features/cpu_features.hpp"

namespace quenta {

using CpuFeatures = orrin::platform::CpuFeatures;

// The process's processor-feature flags: detected on first use, then fixed for
// the life of the process. QUENTA_CPU_FEATURES (portable, avx2, avx512, vnni)
// caps them at a lower level so that every kernel path can be exercised on one
// machine; it can never turn on a feature the processor lacks.
const CpuFeatures& cpu_features();

// The flags allowed by a level name (portable, avx2, avx512, vnni, native);
// nullopt for any other name.
std::optional<CpuFeatures> feature_level(std::string_view name);

// The features both sets share.
CpuFeatures intersect(const CpuFeatures& a, const CpuFeatures& b);

}  // namespace quenta
