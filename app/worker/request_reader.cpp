/*
 * Reads one request frame at a time and moves it into the channel; the sender is a by-value
 * parameter, so returning drops it.
 */
#include "app/worker/request_reader.hpp"

namespace orrin::worker {

void read_requests(platform::Sender<ipc::Request> requests, ipc::ByteSource& input) {
  for (;;) {
    auto frame = ipc::read_request(input);
    if (!frame || !*frame) return;
    if (!requests.send(std::move(**frame))) return;
  }
}

}  // namespace orrin::worker
