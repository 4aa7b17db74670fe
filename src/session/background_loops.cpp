#include "session/background_loops.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/log.hpp"
#include "session/bandwidth_adapter.hpp"

namespace quorin::session {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr const char* kTarget = "quorin_agent::session::manager";

// A periodic tick: the first at once, later ones a full period after the one
// before (a late tick moves the following ones; no catch-up burst). False once
// cancelled.
class Ticker {
 public:
  Ticker(Executor ex, std::chrono::milliseconds period) : timer_(ex), period_(period) {}
  Task<bool> next(const CancellationSignal& cancel) {
    timer_.expires_at(due_);
    auto outcome = co_await (timer_.async_wait(asio::use_awaitable) || cancel.wait());
    if (outcome.index() == 1 || cancel.is_cancelled()) co_return false;
    due_ = std::max(due_, std::chrono::steady_clock::now()) + period_;
    co_return true;
  }

 private:
  asio::steady_timer timer_;
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point due_ = std::chrono::steady_clock::now();
};

Task<void> auto_bwe_loop(SessionHandles handles, CancellationSignal cancel,
                         std::chrono::milliseconds period) {
  Ticker tick(co_await asio::this_coro::executor, period);
  BandwidthAdapter adapter;
  while (co_await tick.next(cancel)) {
    std::optional<std::uint8_t> cell_value;
    std::shared_ptr<StatsSource> source;
    {
      std::lock_guard lock(handles.state->mutex);
      if (handles.state->state.profile_cell) cell_value = handles.state->state.profile_cell->load();
    }
    if (!BandwidthAdapter::wants_sample(cell_value)) continue;
    {
      std::lock_guard lock(handles.state->mutex);
      source = handles.state->state.stats_source;
    }
    TransportStats stats = kDefaultTransportStats;
    if (source) {
      if (auto sample = co_await source->sample()) stats = *sample;
    }
    if (auto change = adapter.on_tick(cell_value, stats)) change_quality(*handles.state, *change);
  }
  QLOG_DEBUG(kTarget, "auto-bwe polling loop cancelled");
}

Task<void> reconnect_watchdog(CancellationSignal cancel, std::chrono::milliseconds period) {
  Ticker tick(co_await asio::this_coro::executor, period);
  while (co_await tick.next(cancel)) {
    QLOG_TRACE(kTarget, "signaling reconnect watchdog tick (no active client)");
  }
  QLOG_DEBUG(kTarget, "signaling reconnect watchdog cancelled");
}

}  // namespace

void start_background_loops(const SessionManager& manager, BackgroundPeriods periods) {
  const SessionHandles& handles = manager.handles();
  std::lock_guard lock(handles.state->mutex);
  SessionState& st = handles.state->state;
  if (!st.background_tasks.empty()) {
    QLOG_DEBUG(kTarget, "background loops already running; start_background_loops is a no-op");
    return;
  }
  if (!st.background_cancel) st.background_cancel.emplace(manager.executor());
  st.background_periods = periods;
  const CancellationSignal cancel = *st.background_cancel;
  st.background_tasks.push_back(
      spawn_joinable(manager.executor(), auto_bwe_loop(handles, cancel, periods.adapter)));
  st.background_tasks.push_back(
      spawn_joinable(manager.executor(), reconnect_watchdog(cancel, periods.watchdog)));
  QLOG_INFO(kTarget, "session background loops started (AUTO BWE 5s + signaling reconnect)");
}

}  // namespace quorin::session
