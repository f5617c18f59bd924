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
    .revision = "76c7f0f1931ce5721713852a6418859586c08f1a",
    .file = "lirra.qent",
    .sha256 = "76c7f0f1931ce5721713852a6418859586c08f1a53108cc7bae1765f9d558c8b",
    .env_var = "QUENTA_LIRRA_WEIGHTS",
    .cache_name = "lirra",
};

}  // namespace lirra
