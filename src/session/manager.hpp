// SessionManager: the one object through which the agent starts, watches and
// stops remote sessions. A shared handle to an asynchronous mutex around five
// shared handles: the session controller (the status and the record of the
// session that runs or ran last), the control-grant maps, the multi-stream
// registry and the recording manager. At most one session runs at a time.
//
// The manager's mutex orders start, stop and the status query; the controller
// alone changes the session's record, on its own strand.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "core/join_handle.hpp"
#include "recording/recording_state.hpp"
#include "session/background_loops.hpp"
#include "session/control_grant.hpp"
#include "session/multi_stream.hpp"
#include "session/quality.hpp"
#include "session/session_controller.hpp"
#include "session/session_params.hpp"
#include "session/session_status.hpp"

namespace quorin::session {

// The five shared handles, in their order.
struct SessionHandles {
  std::shared_ptr<SessionController> controller;
  std::shared_ptr<ControlGrants> control_grants;
  std::shared_ptr<ControlWatermarks> control_watermarks;
  std::shared_ptr<MultiStreamRegistry> multi_streams;
  recording::RecordingHandle recording;

  // The records a session's room messages fill.
  RoomMessageContext rooms() const {
    return RoomMessageContext{control_grants, control_watermarks, multi_streams, recording};
  }
};

class SessionManager {
 public:
  // SessionManager::new: Idle, nothing running.
  static SessionManager create(Executor ex, SessionRunner runner);

  // The manager's mutex; start, stop and the status query take it themselves.
  Task<AsyncMutex::Guard> lock() const;
  const SessionHandles& handles() const { return inner_->handles; }
  Executor executor() const { return inner_->ex; }

  // The controller's snapshot: the status, the running session's cells.
  SessionSnapshot snapshot() const { return inner_->handles.controller->snapshot(); }
  SessionStatus status() const { return snapshot().status; }
  // The status as the page reads it (takes the manager's lock).
  Task<SessionStatus> status_locked() const;

  // Idle → Connecting and the session task spawned; anything else is refused
  // with Internal "session already in state {debug form}".
  Task<Result<StartedSession>> start(SessionParams params) const;

  // Stores the profile into the running session's cell (the bandwidth loop).
  Task<void> change_quality(QualityProfile profile) const;
  // Into WSS-fallback mode, clearing the ICE-failure record.
  Task<void> switch_to_wss() const;

  // The stop sequence: any status through Disconnecting to Idle, the session
  // ended and waited for (bounded), the background loops ended, waited for and
  // started again. Holds the manager's lock throughout. Always ends Idle.
  Task<void> stop() const;

  // The background loops' bookkeeping (tests look at it).
  std::size_t background_task_count() const;
  std::optional<CancellationSignal> background_cancel() const;

 private:
  friend void start_background_loops(const SessionManager& manager, BackgroundPeriods periods);
  struct Background {
    std::mutex mutex;
    std::vector<JoinHandle> tasks;
    std::optional<CancellationSignal> cancel;
    BackgroundPeriods periods;  // of the last start, for the restart after a stop
  };
  struct Inner {
    Inner(Executor e) : ex(e), mutex(e) {}
    Executor ex;
    mutable AsyncMutex mutex;
    SessionHandles handles;
    Background background;
  };
  explicit SessionManager(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// Starts both background loops unless they run (DEBUG no-op). The caller holds
// the manager's lock. The stop sequence ends them and starts them again with
// the same periods, so that automatic adaptation outlives a stopped session.
void start_background_loops(const SessionManager& manager, BackgroundPeriods periods = {});

}  // namespace quorin::session
