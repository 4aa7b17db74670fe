// The session manager's two background loops: the automatic bandwidth adapter
// (every 5 s) and the signaling reconnect watchdog (every 15 s). Both end when
// their shared cancellation signal fires (the stop sequence).
#pragma once

#include <chrono>

#include "session/manager.hpp"

namespace quorin::session {

// Starts both loops unless they run (DEBUG no-op). The caller holds the
// manager's lock. The stop sequence ends them and starts them again with the
// same periods, so that automatic adaptation outlives a stopped session.
void start_background_loops(const SessionManager& manager, BackgroundPeriods periods = {});

}  // namespace quorin::session
