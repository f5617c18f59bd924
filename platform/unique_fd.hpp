/*
 * Gives a descriptor a single owner: a move hands the number over and leaves -1 behind, so the
 * destructor of the source closes nothing.
 */
#pragma once

#include <utility>

namespace orrin::platform {

// Owns one file descriptor and closes it when dropped. -1 means empty.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // The caller takes over the duty to close the returned descriptor.
  int release() { return std::exchange(fd_, -1); }
  // fd must not be the number already held, which is closed before fd is stored.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace orrin::platform
