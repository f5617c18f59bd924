// The loader of a tree built without the engine library: the worker starts,
// reports the model unavailable, and says why.
#include "app/worker/binding_transcriber.hpp"

namespace orrin::worker {

std::expected<std::unique_ptr<Transcriber>, std::string> load_binding_transcriber() {
  return std::unexpected(std::string("this build has no engine library (quenta_engine)"));
}

}  // namespace orrin::worker
