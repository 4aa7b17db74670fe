// SessionManager: the one object through which the agent starts, watches and
// stops remote sessions. A shared handle to an asynchronous mutex around five
// shared handles: the session state, the control-grant maps, the multi-stream
// registry and the recording manager. At most one session runs at a time.
//
// Lock order: the manager's (asynchronous) mutex first, then the state's. Only
// start, stop and the status query take both; every other holder locks the
// state alone, changes a few fields and releases it without waiting on anything.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "core/join_handle.hpp"
#include "core/oneshot.hpp"
#include "recording/recording_state.hpp"
#include "session/bandwidth_adapter.hpp"
#include "session/control_grant.hpp"
#include "session/ice_failure.hpp"
#include "session/multi_stream.hpp"
#include "session/quality.hpp"
#include "session/session_params.hpp"
#include "session/session_status.hpp"

namespace quorin::session {

// How often the background loops tick.
struct BackgroundPeriods {
  std::chrono::milliseconds adapter{5000};
  std::chrono::milliseconds watchdog{15000};
};

struct SessionState {
  std::optional<OneShotSender<Unit>> stop_sender;
  std::vector<JoinHandle> background_tasks;
  SessionStatus status = status::Idle{};
  IceFailureBook ice;  // ice_grace, first/last failure, threshold, count
  std::optional<JoinHandle> task_handle;
  std::shared_ptr<std::atomic<bool>> capture_stop;  // null: no session
  SharedProfileCell profile_cell;                   // null: no session
  std::optional<CancellationSignal> background_cancel;
  BackgroundPeriods background_periods;  // of the last start, for the restart after a stop
  std::shared_ptr<StatsSource> stats_source;
  TransportMode transport_mode = TransportMode::P2p;
};

// The state behind its lock.
struct StateCell {
  std::mutex mutex;
  SessionState state;
};

// The five shared handles, in their order.
struct SessionHandles {
  std::shared_ptr<StateCell> state;
  std::shared_ptr<ControlGrants> control_grants;
  std::shared_ptr<ControlWatermarks> control_watermarks;
  std::shared_ptr<MultiStreamRegistry> multi_streams;
  recording::RecordingHandle recording;
};

// What the session task receives from start.
struct SessionTaskArgs {
  SessionParams params;
  SessionHandles handles;
  std::shared_ptr<std::atomic<bool>> capture_stop;
  SharedProfileCell profile_cell;
  OneShotReceiver<Unit> stop;
};

// The body of one session (run_session_loop plus its failure handling). A
// parameter so that the manager's own rules can be tested without media.
using SessionRunner = std::function<Task<void>(SessionTaskArgs)>;

struct StartedSession {
  std::string session_id;
  SessionStatus state;  // always Connecting with that id
};

class SessionManager {
 public:
  // SessionManager::new: Idle, nothing running.
  static SessionManager create(Executor ex, SessionRunner runner);

  // The manager's mutex; start, stop and the status query take it themselves.
  Task<AsyncMutex::Guard> lock() const;
  const SessionHandles& handles() const { return inner_->handles; }
  Executor executor() const { return inner_->ex; }

  // A copy of the status (the caller holds the manager's lock, or does not care).
  SessionStatus status() const;
  // The status as the page reads it (takes the manager's lock).
  Task<SessionStatus> status_locked() const;

  // Idle → Connecting and the session task spawned; anything else is refused
  // with Internal "session already in state {debug form}".
  Task<Result<StartedSession>> start(SessionParams params) const;

  // Stores the profile into the running session's cell (the bandwidth loop).
  void change_quality(QualityProfile profile) const;
  // Into WSS-fallback mode, clearing the ICE-failure record (the event loop).
  void switch_to_wss() const;

  // The stop sequence: any status through Disconnecting to Idle, the session task
  // and the background loops ended and waited for. Holds the manager's lock
  // throughout. Always ends Idle.
  Task<void> stop() const;

 private:
  struct Inner {
    Inner(Executor e, SessionRunner r) : ex(e), mutex(e), runner(std::move(r)) {}
    Executor ex;
    mutable AsyncMutex mutex;
    SessionHandles handles;
    SessionRunner runner;
  };
  explicit SessionManager(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  Task<void> stop_holding_lock() const;
  std::shared_ptr<Inner> inner_;
};

// Stores the profile into the running session's cell; without a session only a
// DEBUG line. SessionManager::change_quality on the manager's state.
void change_quality(StateCell& cell, QualityProfile profile);

// Into WSS-fallback mode, clearing the ICE-failure record; a no-op (DEBUG) when
// already there. SessionManager::switch_to_wss on the manager's state.
void switch_to_wss(StateCell& cell);

// Empties what a session's room made the shared records hold: the multi-stream
// entries, the control watermarks and the consent decisions. Called at the end
// of every session, so that nothing a room sent outlives it.
void clear_room_records(const SessionHandles& handles);

// Unix time in whole seconds (0 when the clock reads earlier).
std::uint64_t unix_seconds_now();

}  // namespace quorin::session
