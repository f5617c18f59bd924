#include "app/worker/binding_transcriber.hpp"

namespace orrin::worker {

std::expected<std::unique_ptr<Transcriber>, std::string> load_binding_transcriber() {
  return std::unexpected(std::string("the speech model binding is not built yet"));
}

}  // namespace orrin::worker
