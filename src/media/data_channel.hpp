// The viewer's data channels as the stack announces them.
#pragma once

#include <memory>

#include "media/peer_impl.hpp"

namespace quorin::media {

// Called from the stack's "on-data-channel": keeps "control" and "clipboard"
// in their slots and turns the messages (and first open) of "input",
// "control" and "clipboard" into events. A channel of another label, or of a
// label whose channel is open, is closed (one WARN each).
void take_data_channel(const std::shared_ptr<CallbackContext>& ctx, GstWebRTCDataChannel* channel);

// Writes a=max-message-size:kMaxViewerMessageBytes into the answer's data
// channels' section (in place of any other value): webrtcbin writes none, and
// without it a viewer sends no message over 64 KiB.
void advertise_max_message_size(GstSDPMessage* answer);

}  // namespace quorin::media
