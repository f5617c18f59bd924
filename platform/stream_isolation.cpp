/*
 * Copies standard output to a private descriptor, then points descriptor 1 elsewhere. The copy has
 * to come first, because dup2 closes what descriptor 1 held. Failing to copy it or to open the
 * null device is an error, while a failed redirect only clears stdout_redirected.
 */
#include "platform/stream_isolation.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "platform/os_error.hpp"

namespace orrin::platform {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

bool copy_onto(int from, int to) {
  int result;
  do {
    result = ::dup2(from, to);
  } while (result < 0 && errno == EINTR);
  return result >= 0;
}

}  // namespace

std::expected<IsolatedFrameStream, std::string> isolate_frame_stream() {
  IsolatedFrameStream stream;

  // Numbers 0-2 are skipped so that the private copy never sits where a
  // standard stream is expected.
  if (is_open(STDOUT_FILENO)) {
    const int frames = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (frames < 0) return std::unexpected(os_error_text(errno));
    stream.frames.reset(frames);
  }

  if (is_open(STDERR_FILENO)) {
    stream.stdout_redirected = copy_onto(STDERR_FILENO, STDOUT_FILENO);
    return stream;
  }

  const int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_device < 0) return std::unexpected(os_error_text(errno));
  // open returns the lowest free number, so it may land on 0, 1 or 2; there it stays open as that
  // standard stream. A higher number is closed on return, after the copies are made.
  UniqueFd null_owner(null_device > STDERR_FILENO ? null_device : -1);
  stream.stdout_redirected = null_device == STDOUT_FILENO || copy_onto(null_device, STDOUT_FILENO);
  if (null_device != STDERR_FILENO) copy_onto(null_device, STDERR_FILENO);
  return stream;
}

}  // namespace orrin::platform
