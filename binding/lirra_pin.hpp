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
    .revision = "0d3c05568caf51805f045023a0b56d8fb5f3a3c3",
    .file = "lirra.qent",
    .sha256 = "0d3c05568caf51805f045023a0b56d8fb5f3a3c318cd1bfeed123e2a16bb8d62",
    .env_var = "QUENTA_LIRRA_WEIGHTS",
    .cache_name = "lirra",
};

}  // namespace lirra
