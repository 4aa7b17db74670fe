/*
 * Runs two periodic coroutines on the given executor until the shared cancellation signal ends
 * them. On each tick the bandwidth loop reads the session's profile cell, samples its link and
 * passes both to a BandwidthAdapter local to that coroutine, then awaits any profile change it
 * answers. The watchdog loop only writes a trace line.
 */
#include "session/background_loops.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>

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
    // Timer and signal can be ready together and the timer may win, so the signal is checked
    // again; otherwise one more tick would run after cancellation.
    if (outcome.index() == 1 || cancel.is_cancelled()) co_return false;
    // With a 5 s period, a tick due at 5 s but reached at 7 s sets the next one for 12 s, not 10
    // s.
    due_ = std::max(due_, std::chrono::steady_clock::now()) + period_;
    co_return true;
  }

 private:
  asio::steady_timer timer_;
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point due_ = std::chrono::steady_clock::now();
};

Task<void> auto_bwe_loop(std::shared_ptr<BandwidthControl> control, CancellationSignal cancel,
                         std::chrono::milliseconds period) {
  Ticker tick(co_await asio::this_coro::executor, period);
  BandwidthAdapter adapter;
  // Being weak, it does not keep an ended session's source alive.
  std::weak_ptr<StatsSource> followed;  // the session whose link the adapter follows
  while (co_await tick.next(cancel)) {
    const std::optional<std::uint8_t> cell_value = control->current_profile();
    if (!BandwidthAdapter::wants_sample(cell_value)) continue;
    // Stays in use when there is no source or no sample; these figures choose Balanced.
    TransportStats stats = kDefaultTransportStats;
    if (auto source = control->stats_source()) {
      if (followed.lock() != source) {
        followed = source;
        adapter.on_new_session();
      }
      if (auto sample = co_await source->sample()) stats = *sample;
    }
    // The adapter already counts the change as made; if the cell shows another profile next tick,
    // that one is treated as set elsewhere.
    if (auto change = adapter.on_tick(cell_value, stats)) co_await control->change_quality(*change);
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

std::vector<JoinHandle> spawn_background_loops(Executor ex,
                                               std::shared_ptr<BandwidthControl> control,
                                               CancellationSignal cancel,
                                               BackgroundPeriods periods) {
  std::vector<JoinHandle> tasks;
  tasks.push_back(spawn_joinable(ex, auto_bwe_loop(std::move(control), cancel, periods.adapter)));
  tasks.push_back(spawn_joinable(ex, reconnect_watchdog(cancel, periods.watchdog)));
  return tasks;
}

}  // namespace quorin::session
