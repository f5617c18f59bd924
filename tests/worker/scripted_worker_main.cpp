// The real worker with the scripted transcriber in place of the speech model.
#include "app/logging/logging.hpp"
#include "app/worker/worker.hpp"
#include "tests/worker/scripted_transcriber.hpp"

int main() {
  orrin::log::init();
  return orrin::worker::run(orrin::test::load_scripted_transcriber);
}
