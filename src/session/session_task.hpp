// The session task: one remote session from joining the signaling room to its
// end. It answers the viewer's offers, adds the viewer's candidates, applies
// quality changes, starts the capture-and-encode loop after the first answer,
// and ends on a bye, a stop request, a signaling error, a lost socket, or the
// failure latch its controller and its loops set (a missed deadline, a viewer
// gone, a video that failed).
#pragma once

#include "session/manager.hpp"
#include "session/session_deadlines.hpp"

namespace quorin::session {

// The real session body for SessionManager::create: nothing on an ordinary end
// (a bye, a stop request), the error otherwise; the controller sets the status.
Task<AgentResult<void>> session_task(SessionTaskArgs args);

}  // namespace quorin::session
