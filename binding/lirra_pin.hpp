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
    .revision = "fde37b04f47085c85d53189793738909b529bf27",
    .file = "lirra.qent",
    .sha256 = "fde37b04f47085c85d53189793738909b529bf272377b583d2b52eed53b49631",
    .env_var = "QUENTA_LIRRA_WEIGHTS",
    .cache_name = "lirra",
};

}  // namespace lirra
