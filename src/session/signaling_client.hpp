// The agent's end of a session's signaling socket: a reader task and a writer
// task that own the socket, joined to the session by two bounded queues.
//
//   InboundQueue inbound(ex, kSignalingQueueCapacity);
//   OutboundQueue outbound(ex, kSignalingQueueCapacity);
//   spawn_signaling_tasks(socket, inbound, outbound);
//   co_await send_signaling(outbound, outbound::RegisterDevice{id});
//   while (auto msg = co_await inbound.receive()) ...   // nullopt: the reader ended
//
// The reader closes `inbound` when it ends; the writer closes `outbound` when it
// ends. The session closes both when it ends, which ends the tasks.
#pragma once

#include <cstddef>
#include <memory>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "session/signaling_messages.hpp"
#include "session/signaling_outbound.hpp"
#include "session/signaling_socket.hpp"

namespace quorin::session {

inline constexpr std::size_t kSignalingQueueCapacity = 32;

using InboundQueue = Channel<SignalingInbound>;
using OutboundQueue = Channel<SignalingOutbound>;

// Starts the reader, then the writer, detached, on the socket's strand.
void spawn_signaling_tasks(std::shared_ptr<SignalingSocket> socket, InboundQueue inbound,
                           OutboundQueue outbound);

// Waits for a free slot and queues the message. Once the writer has ended the
// message is dropped and the result is Internal "signaling tx closed".
Task<Result<void>> send_signaling(OutboundQueue outbound, SignalingOutbound message);

}  // namespace quorin::session
