/*
 * Checks the named CPU feature levels, the detected flags and the cap taken from the environment.
 * Names are parsed by feature_level, and intersect combines the result with what the processor
 * offers.
 */
#include "engine/compute/kernels/features.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quenta {
namespace {

TEST(Features, LevelsNestAndUnknownNamesAreRejected) {
  const char* names[] = {"portable", "avx2", "avx512", "vnni", "native"};
  for (int i = 1; i < 5; ++i) {
    const CpuFeatures lower = *feature_level(names[i - 1]);
    // A level is contained in the next one exactly when intersecting the two gives the lower one
    // back.
    EXPECT_EQ(intersect(lower, *feature_level(names[i])), lower) << names[i];
  }
  EXPECT_FALSE(feature_level("AVX2"));
  EXPECT_FALSE(feature_level(""));
}

TEST(Features, DetectionIsConsistent) {
  const CpuFeatures f = orrin::platform::detect_cpu_features();
  // Each line is an implication written as an or: has_avx512 without has_avx2 would fail here.
  EXPECT_TRUE(f.has_avx2 || !f.has_avx512);
  EXPECT_TRUE(f.has_avx512 || !f.has_vnni);
  EXPECT_TRUE(f.has_avx512 || !f.has_bf16);
  EXPECT_EQ(orrin::platform::detect_cpu_features(), f);
}

// Run under QUENTA_CPU_FEATURES=<level> by CTest: the process flags are the
// detected ones capped at that level.
TEST(Features, EnvironmentCapsTheProcessFlags) {
  const char* level = std::getenv("QUENTA_CPU_FEATURES");
  const CpuFeatures detected = orrin::platform::detect_cpu_features();
  // An unset or unknown name means no cap, so the process flags must then equal the detected ones.
  if (level == nullptr || !feature_level(level)) {
    EXPECT_EQ(cpu_features(), detected);
  } else {
    // Intersecting can only remove flags: naming a level above the processor's does not switch on
    // instructions it lacks.
    EXPECT_EQ(cpu_features(), intersect(detected, *feature_level(level)));
  }
  // Equal addresses show that callers share one object instead of getting a fresh copy.
  EXPECT_EQ(&cpu_features(), &cpu_features());
}

}  // namespace
}  // namespace quenta
