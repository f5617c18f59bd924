#include "platform/interrupt_watch.hpp"

#include <cstdlib>
#include <ctime>

#include <pthread.h>

namespace orrin::platform {
namespace {

sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

InterruptWatch::InterruptWatch(std::function<void(int)> on_interrupt) {
  const sigset_t set = watched_signals();
  pthread_sigmask(SIG_BLOCK, &set, &previous_mask_);
  watcher_ = std::jthread([set, on_interrupt = std::move(on_interrupt)](std::stop_token stop) {
    // Waiting with a timeout lets the destructor stop the thread without a signal of its own.
    const timespec period{0, 100'000'000};
    bool interrupted = false;
    while (!stop.stop_requested()) {
      const int signal = sigtimedwait(&set, nullptr, &period);
      if (signal <= 0) continue;
      if (interrupted) std::_Exit(128 + signal);
      interrupted = true;
      on_interrupt(signal);
    }
  });
}

InterruptWatch::~InterruptWatch() {
  watcher_.request_stop();
  watcher_.join();
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

}  // namespace orrin::platform
