// The per-session event loop: takes the peer's events one at a time and does
// what they ask for — viewer input, the monitor list and monitor switches on
// "control", clipboard text both ways, the agent's ICE candidates to the viewer,
// the ICE-failure bookkeeping that can switch to WSS fallback, and the watch on a
// connection that stays lost (a viewer that is gone).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/async_mutex.hpp"
#include "core/cancellation.hpp"
#include "core/channel.hpp"
#include "media/peer.hpp"
#include "media/peer_events.hpp"
#include "platform/input.hpp"
#include "session/manager.hpp"
#include "session/peer_liveness.hpp"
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
  std::shared_ptr<std::atomic<std::uint64_t>> requested_monitor;
  media::SessionPeer peer;
  SessionHandles handles;  // the state is used (ICE failures, WSS fallback)
  // Set once the answer has gone out. Local candidates wait for it (a viewer
  // cannot add a candidate before it has the description it belongs to).
  std::optional<CancellationSignal> answer_sent;
  // Cancelled when the connection stayed lost (PeerLiveness) for kPeerLostLimit
  // without coming back; the session task then ends the session.
  std::optional<CancellationSignal> peer_lost;
};

// Ends at a Closed event or when the event channel ends.
Task<void> session_event_loop(EventLoopArgs args);

// Sends one text on "control"; an unopened channel drops it (DEBUG), a failed
// send is Internal "control send: {}".
Task<AgentResult<void>> send_control(std::shared_ptr<media::DataChannelSlot> slot,
                                     std::string text);

}  // namespace quorin::session
