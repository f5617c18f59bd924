// Resolves the test archive in a process of its own, for the test of two
// processes downloading into one cache at once.
// Usage: binding_fetch_probe <repo> <revision> <sha256>
#include <cstdio>

#include "binding/weights.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const lirra::WeightsDescriptor descriptor{.repo = argv[1],
                                            .revision = argv[2],
                                            .file = "lirra.qent",
                                            .sha256 = argv[3],
                                            .env_var = "ORRIN_TEST_WEIGHTS",
                                            .cache_name = "lirra"};
  const auto weights = lirra::Weights::fetch(descriptor);
  if (!weights) {
    std::fprintf(stderr, "%s\n", weights.error().display().c_str());
    return 1;
  }
  return 0;
}
