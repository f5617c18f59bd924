#pragma once

#include <string_view>

namespace lirra {

// A constant description of one model's weight archive.
struct WeightsDescriptor {
  std::string_view repo;        // model hub repository id
  std::string_view revision;    // pinned commit id, 40 lower-case hex digits
  std::string_view file;        // archive name in the repository and in the cache
  std::string_view sha256;      // pinned digest, 64 lower-case hex digits
  std::string_view env_var;     // names a local archive that overrides everything
  std::string_view cache_name;  // model folder inside the cache
};

}  // namespace lirra
