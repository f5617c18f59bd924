#pragma once

#include <csignal>
#include <functional>
#include <thread>

namespace orrin::platform {

// Ctrl-C and termination requests (SIGINT, SIGTERM) taken by a thread of
// their own instead of ending the process at once, so that the program can
// stop its work in an orderly way. The first request calls on_interrupt with
// the signal number, once, on the watch thread; a second one ends the
// process at once with the exit code 128 + the signal number.
// Make it before any other thread: the signals are blocked in the thread that
// makes it, and threads started later inherit that.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void(int)> on_interrupt);
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  // Stops watching; the signals' earlier handling comes back.
  ~InterruptWatch();

 private:
  sigset_t previous_mask_{};
  std::jthread watcher_;
};

}  // namespace orrin::platform
