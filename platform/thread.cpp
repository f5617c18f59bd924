/*
 * Starts a detached thread that names itself and then runs the body. The thread's closure owns
 * both the name and the body, so neither depends on the caller's stack.
 */
#include "platform/thread.hpp"

#include <system_error>
#include <thread>

#include <pthread.h>

namespace orrin::platform {

std::expected<void, std::string> start_detached_thread(const std::string& name,
                                                       std::move_only_function<void()> body) {
  // pthread_setname_np refuses longer names instead of cutting them, so the cut happens here.
  constexpr std::size_t kLinuxNameBytes = 15;
  try {
    std::thread thread([kernel_name = name.substr(0, kLinuxNameBytes), body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), kernel_name.c_str());
      body();
    });
    thread.detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  return {};
}

}  // namespace orrin::platform
