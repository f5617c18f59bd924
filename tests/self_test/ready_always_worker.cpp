// A worker that answers Ready whatever version started it, then reads its
// input to the end. When ORRIN_TEST_ENDED names a file, it writes that file
// on its way out, so a test can see that it ended by itself.
#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include "app/ipc/frame.hpp"
#include "platform/fd_stream.hpp"

int main() {
  orrin::platform::FdSink frames(STDOUT_FILENO);
  if (!orrin::ipc::write_frame(frames, orrin::ipc::Reply{orrin::ipc::Ready{}})) return 1;
  orrin::platform::FdSource input(STDIN_FILENO);
  while (auto request = orrin::ipc::read_request(input)) {
    if (!*request) break;
  }
  if (const char* path = std::getenv("ORRIN_TEST_ENDED")) std::ofstream(path) << "ended\n";
  return 0;
}
