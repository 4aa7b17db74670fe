// The session task: one remote session from joining the signaling room to its
// end. It answers the viewer's offers, adds the viewer's candidates, applies
// quality changes, starts the capture-and-encode loop after the first answer,
// and ends on a bye, a stop request, a signaling error, a lost socket, or the
// failure latch its controller and its loops set (a missed deadline, a viewer
// gone, a video that failed). Its end cuts the viewer's control first.
#pragma once

#include <functional>

#include "session/manager.hpp"
#include "session/session_deadlines.hpp"

namespace quorin::session {

// The real session body for SessionManager::create, run on the session's
// sequence: how the session ended; the controller sets the status from it.
Task<SessionEnd> session_task(SessionTaskArgs args);

// A test's hold on a session's teardown: awaited where the end waits for the
// capture loop, so that a test can make that wait hang as a grab that never
// returns would.
using TeardownHold = std::function<Task<void>()>;
// session_task, with the hold.
SessionRunner session_task_with_hold(TeardownHold hold);

}  // namespace quorin::session
