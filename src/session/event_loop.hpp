// The per-session event loop: takes the peer's events one at a time and does
// what they ask for — viewer input, the monitor list and monitor switches on
// "control", clipboard text both ways, the agent's ICE candidates to the viewer,
// the ICE-failure bookkeeping that can switch to WSS fallback, and the watch on
// the viewer: connected, first heard, and a connection that stays lost (a
// viewer that is gone), each reported to the session's controller.
#pragma once

#include <memory>
#include <string>

#include "core/async_mutex.hpp"
#include "core/channel.hpp"
#include "media/peer.hpp"
#include "media/peer_events.hpp"
#include "platform/input.hpp"
#include "session/peer_liveness.hpp"
#include "session/session_controller.hpp"
#include "session/signaling_client.hpp"

namespace quorin::session {

// The session's input sink behind its asynchronous mutex (held for the whole
// injection of one message).
struct InputSinkSlot {
  explicit InputSinkSlot(Executor ex, std::unique_ptr<platform::InputSink> s)
      : mutex(std::move(ex)), sink(std::move(s)) {}
  AsyncMutex mutex;
  std::unique_ptr<platform::InputSink> sink;
};

struct EventLoopArgs {
  std::string session_id;
  Channel<media::PeerEvent> events;
  OutboundQueue outbound;
  std::shared_ptr<InputSinkSlot> input;  // null: viewer input is dropped
  media::SessionPeer peer;
  // What the loop reports to the session's controller (connected, heard, lost,
  // ICE failures, monitor switches); its cells hold the answer-sent latch that
  // local candidates wait for.
  std::shared_ptr<SessionLink> link;
};

// Ends at a Closed event or when the event channel ends.
Task<void> session_event_loop(EventLoopArgs args);

// Sends one text on "control"; an unopened channel drops it (DEBUG), a failed
// send is Internal "control send: {}".
Task<AgentResult<void>> send_control(std::shared_ptr<media::DataChannelSlot> slot,
                                     std::string text);

}  // namespace quorin::session
