// The session poll: asks the backend, while the session manager is idle,
// whether a session is pending for this device, and starts it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "platform/key_store.hpp"
#include "session/manager.hpp"

namespace quorin::session {

struct PollTimings {
  std::chrono::seconds failure_wait{30};  // after a failure (not while not paired)
  std::chrono::seconds repeat_guard{10};  // the same session is not started twice within it
};

class SessionPoll {
 public:
  SessionPoll(SessionManager manager, ApiConfig config,
              std::unique_ptr<platform::SecureStore> store, PollTimings timings = {});

  // One round: nothing while a session runs; a failed session is ended first;
  // otherwise the backend is asked and a pending session started.
  Task<AgentResult<void>> round();
  // Rounds for ever: the poll period after a success and while the computer is
  // not enrolled yet, the failure wait after any other failure.
  Task<void> run();

 private:
  SessionManager manager_;
  ApiConfig config_;
  std::unique_ptr<platform::SecureStore> store_;
  PollTimings timings_;
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> last_started_;
};

// The task the set-up hook starts: configuration and key store read once.
Task<void> run_session_poll(SessionManager manager);

}  // namespace quorin::session
