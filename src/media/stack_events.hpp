// The WebRTC stack's callbacks turned into PeerEvents: local candidates, the
// viewer's data channels, connection states, and the viewer's picture-loss
// reports turned into key-frame requests.
#pragma once

#include <gst/gst.h>

#include <memory>

#include "media/peer_impl.hpp"

namespace quorin::media {

// Registers every callback on `webrtc` and the picture-loss probe on the
// source pad of `appsrc`; each registration holds a share of `ctx`.
void connect_stack_events(GstElement* webrtc, GstElement* appsrc,
                          const std::shared_ptr<CallbackContext>& ctx);

}  // namespace quorin::media
