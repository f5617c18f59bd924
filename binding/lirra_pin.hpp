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
//
// PLACEHOLDER: no model has shipped yet. Both values are all zeros until the
// change that ships models/lirra.qent sets them; until then a download fails
// (no repository holds this revision) and only QUENTA_LIRRA_WEIGHTS works.
// Once the archive is in models/, the binding tests fail until both are set.
inline constexpr WeightsDescriptor kLirraWeights{
    .repo = "Quenta-Labs/lirra",
    .revision = "0000000000000000000000000000000000000000",
    .file = "lirra.qent",
    .sha256 = "0000000000000000000000000000000000000000000000000000000000000000",
    .env_var = "QUENTA_LIRRA_WEIGHTS",
    .cache_name = "lirra",
};

}  // namespace lirra
