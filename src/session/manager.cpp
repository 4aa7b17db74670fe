#include "session/manager.hpp"

#include <fmt/format.h>
#include <chrono>

#include "core/log.hpp"
#include "session/background_loops.hpp"

namespace quorin::session {

namespace {
constexpr const char* kTarget = "quorin_agent::session::manager";

std::string session_id_of(const SessionStatus& status) {
  return std::visit(
      [](const auto& s) -> std::string {
        if constexpr (requires { s.session_id; }) {
          return s.session_id;
        } else {
          return {};
        }
      },
      status);
}
}  // namespace

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void clear_room_records(const SessionHandles& handles) {
  const std::size_t entries = handles.multi_streams->size();
  const std::size_t bytes = handles.multi_streams->stored_bytes();
  const std::size_t shares = handles.control_watermarks->size();
  handles.multi_streams->clear();
  handles.control_watermarks->clear();
  handles.recording->reset_consent();
  QLOG_DEBUG(kTarget, "room records cleared", log::field("multi_stream_entries", entries),
             log::field("multi_stream_bytes", bytes), log::field("screen_shares", shares));
}

SessionManager SessionManager::create(Executor ex, SessionRunner runner) {
  auto inner = std::make_shared<Inner>(ex, std::move(runner));
  inner->handles = SessionHandles{
      std::make_shared<StateCell>(),
      std::make_shared<ControlGrants>(),
      std::make_shared<ControlWatermarks>(),
      std::make_shared<MultiStreamRegistry>(),
      std::make_shared<recording::RecordingManager>(),
  };
  return SessionManager(std::move(inner));
}

Task<AsyncMutex::Guard> SessionManager::lock() const { return inner_->mutex.lock(); }

SessionStatus SessionManager::status() const {
  auto& cell = *inner_->handles.state;
  std::lock_guard lock(cell.mutex);
  return cell.state.status;
}

Task<SessionStatus> SessionManager::status_locked() const {
  auto self = *this;
  auto guard = co_await self.lock();
  co_return self.status();
}

Task<Result<StartedSession>> SessionManager::start(SessionParams params) const {
  auto self = *this;
  auto guard = co_await self.lock();
  auto& cell = *self.inner_->handles.state;
  std::lock_guard lock(cell.mutex);
  SessionState& st = cell.state;
  if (!std::holds_alternative<status::Idle>(st.status)) {
    co_return fail(
        AgentError::internal(fmt::format("session already in state {}", status_debug(st.status))));
  }
  std::string session_id = params.session_id;
  st.status = status::Connecting{session_id};
  auto [stop_tx, stop_rx] = make_oneshot<Unit>(self.inner_->ex);
  auto capture_stop = std::make_shared<std::atomic<bool>>(false);
  auto profile_cell = std::make_shared<ProfileCell>(QualityProfile::Balanced);
  // Spawned while `state` is held: the task cannot see the state before its
  // handles are stored (it locks the state only after this returns).
  SessionTaskArgs args{std::move(params), self.inner_->handles, capture_stop, profile_cell,
                       std::move(stop_rx)};
  st.task_handle.emplace(spawn_joinable(self.inner_->ex, self.inner_->runner(std::move(args))));
  st.stop_sender.emplace(std::move(stop_tx));
  st.capture_stop = std::move(capture_stop);
  st.profile_cell = std::move(profile_cell);
  co_return StartedSession{session_id, status::Connecting{session_id}};
}

void change_quality(StateCell& cell, QualityProfile profile) {
  std::lock_guard lock(cell.mutex);
  if (cell.state.profile_cell) {
    cell.state.profile_cell->store(profile);
    QLOG_INFO(kTarget, "quality change requested", log::display("profile", profile_name(profile)));
  } else {
    QLOG_DEBUG(kTarget, "change_quality with no active session; ignored");
  }
}

void SessionManager::change_quality(QualityProfile profile) const {
  session::change_quality(*inner_->handles.state, profile);
}

void switch_to_wss(StateCell& cell) {
  std::lock_guard lock(cell.mutex);
  SessionState& st = cell.state;
  if (st.transport_mode == TransportMode::WssFallback) {
    QLOG_DEBUG(kTarget, "switch_to_wss called while already in WSS mode; no-op");
    return;
  }
  const TransportMode previous = st.transport_mode;
  st.transport_mode = TransportMode::WssFallback;
  st.ice.clear();
  QLOG_INFO(kTarget, "session transport switched to WSS fallback (ICE failed)",
            log::display("previous", transport_mode_name(previous)));
}

void SessionManager::switch_to_wss() const { session::switch_to_wss(*inner_->handles.state); }

Task<void> SessionManager::stop() const {
  auto self = *this;
  auto guard = co_await self.lock();
  co_await self.stop_holding_lock();
}

Task<void> SessionManager::stop_holding_lock() const {
  auto& cell = *inner_->handles.state;
  std::optional<OneShotSender<Unit>> stop_tx;
  std::optional<JoinHandle> task;
  std::shared_ptr<std::atomic<bool>> capture_stop;
  std::optional<CancellationSignal> background_cancel;
  std::vector<JoinHandle> background_tasks;
  bool had_session = false;
  {
    std::lock_guard lock(cell.mutex);
    SessionState& st = cell.state;
    background_cancel = std::exchange(st.background_cancel, std::nullopt);
    background_tasks = std::exchange(st.background_tasks, {});
    if (!std::holds_alternative<status::Idle>(st.status)) {
      had_session = true;
      st.status = status::Disconnecting{session_id_of(st.status)};
      st.profile_cell.reset();
      task = std::exchange(st.task_handle, std::nullopt);
      stop_tx = std::exchange(st.stop_sender, std::nullopt);
      capture_stop = std::exchange(st.capture_stop, nullptr);
    }
  }
  if (capture_stop) capture_stop->store(true);
  if (stop_tx) stop_tx->send(Unit{});  // a session already gone makes this a no-op
  stop_tx.reset();
  if (background_cancel) background_cancel->cancel();
  if (task) co_await task->join();
  for (const auto& t : background_tasks) co_await t.join();
  if (had_session) {
    std::lock_guard lock(cell.mutex);
    SessionState& st = cell.state;
    st.status = status::Idle{};
    st.transport_mode = TransportMode::P2p;
    st.stats_source.reset();
    st.ice.clear();
  }
  // Automatic adaptation must outlive a stopped session: the loops start again.
  if (!background_tasks.empty()) {
    BackgroundPeriods periods;
    {
      std::lock_guard lock(cell.mutex);
      periods = cell.state.background_periods;
    }
    start_background_loops(*this, periods);
  }
}

}  // namespace quorin::session
