// The set-up hook: the one place where the agent's long-lived work begins.
// Called once, on the shell's main thread, before its event loop handles any
// event. It never fails: every problem is logged and start-up goes on.
#pragma once

#include <optional>

#include "shell/dispatcher.hpp"
#include "shell/tray.hpp"
#include "shell/window_host.hpp"

namespace quorin::app {

// Starts, detached and in this order, the session manager's background loops,
// the session poll and the heartbeat (with a plan-tier cell of its own); then
// registers autostart (blocking until done) and installs the tray, which is
// kept in `tray` for the rest of the run and redrawn whenever a session starts
// or ends.
void run_setup(shell::WindowHost& host, const shell::ManagedState& state,
               std::optional<shell::InstalledTray>& tray);

}  // namespace quorin::app
