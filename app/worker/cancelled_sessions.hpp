#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace orrin::worker {

// The most recently cancelled sessions, oldest first, without duplicates.
class CancelledSessions {
 public:
  static constexpr std::size_t kCapacity = 64;

  // Adding a session already held changes nothing; a new one beyond the
  // capacity drops the oldest.
  void add(std::uint64_t session);
  bool contains(std::uint64_t session) const;

 private:
  std::deque<std::uint64_t> sessions_;
};

}  // namespace orrin::worker
