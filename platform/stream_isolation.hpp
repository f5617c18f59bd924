#pragma once

#include <expected>
#include <string>

#include "platform/unique_fd.hpp"

namespace orrin::platform {

struct IsolatedFrameStream {
  // Private, close-on-exec duplicate of the inherited standard output; empty
  // when the process had none (the first frame write then fails).
  UniqueFd frames;
  // False when descriptor 1 could not be pointed away from the frame pipe, so
  // stray prints may still corrupt the frame stream.
  bool stdout_redirected = true;
};

// Keeps the inherited standard output for frames only and points descriptor 1
// at standard error, or at the null device when standard error is closed
// (descriptor 2 then gets the null device too, so that no file opened later
// takes its number and receives log lines). After success nothing written to
// descriptor 1 reaches the frame pipe. The error is the OS error text.
std::expected<IsolatedFrameStream, std::string> isolate_frame_stream();

}  // namespace orrin::platform
