// The run loop's handlers of the room, screen-share, control, multi-stream and
// recording messages. None of them ends the session, answers the service or
// touches the peer: they log and update the shared records.
#pragma once

#include <memory>

#include "recording/recording_state.hpp"
#include "session/control_grant.hpp"
#include "session/multi_stream.hpp"
#include "session/signaling_messages.hpp"

namespace quorin::session {

// The session manager's handles the handlers use.
struct RoomMessageContext {
  std::shared_ptr<ControlGrants> control_grants;
  std::shared_ptr<ControlWatermarks> control_watermarks;
  std::shared_ptr<MultiStreamRegistry> multi_streams;
  recording::RecordingHandle recording;
};

// Handles the message when it is one of the fourteen room, control,
// multi-stream or recording messages and answers true; the seven session
// messages are left to the run loop (false, the message untouched).
bool handle_room_message(const RoomMessageContext& context, SignalingInbound::Message& message);

// Empties what a session's room made the records hold: the multi-stream
// entries, the control watermarks and the consent decisions. Called at the end
// of every session, so that nothing a room sent outlives it.
void clear_room_records(const RoomMessageContext& rooms);

}  // namespace quorin::session
