// Whether someone is viewing this computer, as the person at it must be able
// to see: the session manager's status read at a short period, each change
// handed to the shell's main thread (where the tray is redrawn).
#pragma once

#include <chrono>
#include <functional>

#include "core/runtime.hpp"
#include "session/manager.hpp"
#include "shell/window_host.hpp"

namespace quorin::shell {

// Connecting, Connected and Disconnecting count as viewed; Idle and Error not.
bool session_is_active(const session::SessionStatus& status);

// Runs for the rest of the process: calls `on_change` on the main thread with
// the first reading and then with every change of session_is_active.
Task<void> watch_session_presence(
    session::SessionManager manager, WindowHost& host, std::function<void(bool active)> on_change,
    std::chrono::milliseconds period = std::chrono::milliseconds(250));

}  // namespace quorin::shell
