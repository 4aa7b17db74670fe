// The viewer's data channels as the stack announces them.
#pragma once

#include <memory>

#include "media/peer_impl.hpp"

namespace quorin::media {

// Called from the stack's "on-data-channel": keeps "control" and "clipboard"
// in their slots and turns the messages (and first open) of "input",
// "control" and "clipboard" into events. Other labels are neither kept nor read.
void take_data_channel(const std::shared_ptr<CallbackContext>& ctx, GstWebRTCDataChannel* channel);

}  // namespace quorin::media
