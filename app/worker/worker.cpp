#include "app/worker/worker.hpp"

#include "app/logging/logging.hpp"

namespace orrin::worker {

int run() {
  orrin::log::get(orrin::log::kStdio)->error("lirra worker: the worker loop is not built yet");
  return 0;
}

}  // namespace orrin::worker
