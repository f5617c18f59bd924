#pragma once

#include "binding/weights_descriptor.hpp"

namespace lirra {

// The one pin of the Lirra archive.
//
// `sha256` is the SHA-256 of the archive shipped as models/lirra.qent, in lower
// case. `revision` is the commit id the archive is published under on the hub;
// it is derived from that same digest: the first 40 hex digits of `sha256`. A
// new archive therefore always gets a new revision, and with it a new cache
// folder (the first 12 digits), so a stale cache is never read.
inline constexpr WeightsDescriptor kLirraWeights{
    .repo = "Quenta-Labs/lirra",
    .revision = "fbd3b35a47650e1e2b9b95dafd9f3f0ca1412f76",
    .file = "lirra.qent",
    .sha256 = "fbd3b35a47650e1e2b9b95dafd9f3f0ca1412f76062b22e0b56e1f2d9414c807",
    .env_var = "QUENTA_LIRRA_WEIGHTS",
    .cache_name = "lirra",
};

}  // namespace lirra
