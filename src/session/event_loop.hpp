// The per-session event loop: takes the peer's events one at a time and does
// what they ask for — viewer input, the monitor list (monitor_list.hpp) and monitor switches on
// "control", clipboard text both ways, the agent's ICE candidates to the viewer,
// the ICE-failure bookkeeping that can switch to WSS fallback, and the watch on
// the viewer: connected, first heard, and a connection that stays lost (a
// viewer that is gone), each reported to the session's controller. It runs on
// the session's sequence, and the watch's looks come through its own queue.
// It ends at the session's cut (viewer_control.hpp): the events left are
// dropped unread and nothing more of the viewer's is injected.
#pragma once

#include <memory>
#include <string>

#include "core/channel.hpp"
#include "media/peer.hpp"
#include "media/peer_events.hpp"
#include "remote_control/viewer_input.hpp"
#include "session/peer_liveness.hpp"
#include "session/session_controller.hpp"
#include "session/signaling_client.hpp"

namespace quorin::session {

struct EventLoopArgs {
  std::string session_id;
  Channel<media::PeerEvent> events;
  OutboundQueue outbound;
  std::shared_ptr<remote_control::ViewerInput> input;  // null: viewer input is dropped
  media::SessionPeer peer;
  // What the loop reports to the session's controller (connected, heard, lost,
  // ICE failures, monitor switches); its cells hold the session's sequence, its
  // viewer control and the answer-sent latch that local candidates wait for.
  std::shared_ptr<SessionLink> link;
};

// Ends at a Closed event, when the event channel ends (the cut discards it) or
// at the cut; spawn it on the session's sequence.
Task<void> session_event_loop(EventLoopArgs args);

// Sends one text on "control"; an unopened channel drops it (DEBUG), a failed
// send is Internal "control send: {}".
Task<AgentResult<void>> send_control(std::shared_ptr<media::DataChannelSlot> slot,
                                     std::string text);

}  // namespace quorin::session
