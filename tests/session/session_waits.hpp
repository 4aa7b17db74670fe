// Waiting for a session of the real session manager to reach a status, for the
// tests that drive one.
#pragma once

#include <chrono>
#include <optional>
#include <thread>
#include <variant>

#include "session/manager.hpp"

namespace quorin::session::testing {

// Waits until the session has ended (Idle or Error), at most `limit`; the
// status then.
inline SessionStatus wait_for_end(const SessionManager& manager,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const SessionStatus st = manager.status();
    if (std::holds_alternative<status::Idle>(st) || std::holds_alternative<status::Error>(st)) {
      return st;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return manager.status();
}

// Waits for the session's end as wait_for_end does; how it ended (none: it
// had not ended by then).
inline std::optional<SessionEnd> wait_for_end_kind(
    const SessionManager& manager, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  wait_for_end(manager, limit);
  const SessionSnapshot snapshot = manager.snapshot();
  if (snapshot.phase) return std::nullopt;  // still running
  return snapshot.last_end;
}

}  // namespace quorin::session::testing
