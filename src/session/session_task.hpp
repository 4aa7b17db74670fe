// The session task: one remote session from joining the signaling room to its
// end. It answers the viewer's offers, adds the viewer's candidates, applies
// quality changes, starts the capture-and-encode loop after the first answer,
// and ends on a bye, a stop request, a signaling error or a lost socket.
#pragma once

#include <chrono>

#include "session/manager.hpp"

namespace quorin::session {

// The bound of connect + TLS + WebSocket handshake.
inline constexpr std::chrono::seconds kSignalingConnectLimit{15};

// The real session body for SessionManager::create: runs the session and turns
// a failure into the Error status.
Task<void> session_task(SessionTaskArgs args);

}  // namespace quorin::session
