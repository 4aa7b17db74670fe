// Whether someone is viewing this computer, as the person at it must be able
// to see: the session manager's status read at a short period, each change
// handed to the shell's main thread (where the tray is redrawn). A session
// never runs unseen: it brings the main window, with its banner, up when it
// was hidden (a screen without a tray has no other sign of it), and a close
// leaves the window up while the session runs; a connection request brings
// the window up with its consent card.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backend/records.hpp"
#include "core/runtime.hpp"
#include "session/manager.hpp"
#include "shell/window_host.hpp"

namespace quorin::shell {

// Connecting, Connected and Disconnecting count as viewed; Idle and Error not.
bool session_is_active(const session::SessionStatus& status);

// Main thread, at each change of session_is_active: an active session brings
// the main window up (without the focus) and keeps it up.
void show_while_viewed(WindowHost& host, bool active);

// The connection requests the main window came up for: each once, while it
// is pending.
class ConsentReveal {
 public:
  // Any thread. True when `pending` holds a request the window has not come
  // up for yet; requests no longer pending are forgotten.
  bool take_new(const std::vector<backend::PendingConsent>& pending);

 private:
  std::mutex mutex_;
  std::set<std::string> revealed_;  // under mutex_
};

// Runs for the rest of the process: calls `on_change` on the main thread with
// the first reading and then with every change of session_is_active.
Task<void> watch_session_presence(
    session::SessionManager manager, WindowHost& host, std::function<void(bool active)> on_change,
    std::chrono::milliseconds period = std::chrono::milliseconds(250));

}  // namespace quorin::shell
