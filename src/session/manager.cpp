/*
 * Queues start, stop and the locked status query behind one asynchronous mutex and leaves the
 * session work to the controller. Quality changes and the switch to WSS go to the controller
 * without that mutex, so they do not wait here for a stop in progress. The background loops'
 * tasks, signal and periods have a plain mutex of their own, which is never held across a
 * suspension.
 */
#include "session/manager.hpp"

#include "core/log.hpp"

namespace quorin::session {

namespace {
constexpr const char* kTarget = "quorin_agent::session::manager";
}  // namespace

SessionManager SessionManager::create(Executor ex, SessionRunner runner) {
  auto inner = std::make_shared<Inner>(ex);
  auto control_grants = std::make_shared<ControlGrants>();
  auto control_watermarks = std::make_shared<ControlWatermarks>();
  auto multi_streams = std::make_shared<MultiStreamRegistry>();
  auto recording = std::make_shared<recording::RecordingManager>();
  // The controller gets copies of the same shared pointers that the handles take below, so both
  // see one set of records; the copies must come before the moves.
  auto controller = SessionController::create(
      ex, std::move(runner),
      RoomMessageContext{control_grants, control_watermarks, multi_streams, recording});
  inner->handles =
      SessionHandles{std::move(controller), std::move(control_grants),
                     std::move(control_watermarks), std::move(multi_streams), std::move(recording)};
  return SessionManager(std::move(inner));
}

Task<AsyncMutex::Guard> SessionManager::lock() const { return inner_->mutex.lock(); }

Task<SessionStatus> SessionManager::status_locked() const {
  auto self = *this;
  auto guard = co_await self.lock();
  co_return self.status();
}

Task<Result<StartedSession>> SessionManager::start(SessionParams params) const {
  auto self = *this;
  auto guard = co_await self.lock();
  co_return co_await self.inner_->handles.controller->start(std::move(params));
}

Task<void> SessionManager::change_quality(QualityProfile profile) const {
  return inner_->handles.controller->change_quality(profile);
}

Task<void> SessionManager::switch_to_wss() const {
  return inner_->handles.controller->switch_to_wss();
}

Task<void> SessionManager::stop() const {
  // The copied handle lives in the coroutine frame and keeps Inner, with its mutex, alive across
  // the waits below.
  auto self = *this;
  auto guard = co_await self.lock();
  std::optional<CancellationSignal> cancel;
  std::vector<JoinHandle> tasks;
  BackgroundPeriods periods;
  {
    Background& b = self.inner_->background;
    // Everything is taken out in this short scope because the joins below suspend, and because
    // start_background_loops locks this same mutex again.
    std::lock_guard lock(b.mutex);
    cancel = std::exchange(b.cancel, std::nullopt);
    tasks = std::exchange(b.tasks, {});
    periods = b.periods;
  }
  // Cancelling comes before the joins, which would otherwise wait for loops nobody has told to
  // end.
  if (cancel) cancel->cancel();
  co_await self.inner_->handles.controller->stop();
  for (const auto& t : tasks) co_await t.join();
  // Automatic adaptation must outlive a stopped session: the loops start again.
  if (!tasks.empty()) start_background_loops(self, periods);
}

std::size_t SessionManager::background_task_count() const {
  std::lock_guard lock(inner_->background.mutex);
  return inner_->background.tasks.size();
}

std::optional<CancellationSignal> SessionManager::background_cancel() const {
  std::lock_guard lock(inner_->background.mutex);
  return inner_->background.cancel;
}

void start_background_loops(const SessionManager& manager, BackgroundPeriods periods) {
  SessionManager::Background& b = manager.inner_->background;
  std::lock_guard lock(b.mutex);
  if (!b.tasks.empty()) {
    QLOG_DEBUG(kTarget, "background loops already running; start_background_loops is a no-op");
    return;
  }
  // A stop takes the cancelled signal away, so the restarted loops get a fresh one.
  if (!b.cancel) b.cancel.emplace(manager.executor());
  b.periods = periods;
  b.tasks =
      spawn_background_loops(manager.executor(), manager.handles().controller, *b.cancel, periods);
  QLOG_INFO(kTarget, "session background loops started (AUTO BWE 5s + signaling reconnect)");
}

}  // namespace quorin::session
