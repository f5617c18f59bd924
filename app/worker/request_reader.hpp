#pragma once

#include "app/ipc/frame.hpp"
#include "app/ipc/messages.hpp"
#include "platform/channel.hpp"

namespace orrin::worker {

// Decodes request frames from input into the channel until the input ends,
// a frame is bad (oversized, cut short or undecodable) or the receiver is
// gone. Stops silently; dropping the sender tells the loop.
void read_requests(platform::Sender<ipc::Request> requests, ipc::ByteSource& input);

}  // namespace orrin::worker
