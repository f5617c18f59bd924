/*
 * Keeps the session ids in a bounded queue with linear search; adding a held id again does not
 * renew its place, so it is dropped no later.
 */
#include "app/worker/cancelled_sessions.hpp"

#include <algorithm>

namespace orrin::worker {

void CancelledSessions::add(std::uint64_t session) {
  if (contains(session)) return;
  if (sessions_.size() == kCapacity) sessions_.pop_front();
  sessions_.push_back(session);
}

bool CancelledSessions::contains(std::uint64_t session) const {
  return std::find(sessions_.begin(), sessions_.end(), session) != sessions_.end();
}

}  // namespace orrin::worker
