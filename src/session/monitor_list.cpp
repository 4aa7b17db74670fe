/*
 * Sends the viewer the monitor list when its control channel opens, then looks again at intervals
 * and resends when the monitors or the requested index differ from what was last sent. Both paths
 * go through send, which keeps the record that look compares against.
 */
#include "session/monitor_list.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/log.hpp"
#include "remote_control/control_messages.hpp"
#include "session/event_loop.hpp"

namespace quorin::session {

namespace {
constexpr const char* kTarget = "quorin_agent::session::manager";
}  // namespace

Task<void> MonitorListFeed::send(std::vector<platform::MonitorInfo> monitors,
                                 std::uint64_t selected) {
  auto sent =
      co_await send_control(control_, remote_control::monitor_list_message(monitors, selected));
  if (!sent) {
    QLOG_WARN(kTarget, "failed to send monitor_list", log::error(sent.error()));
    co_return;
  }
  // Recorded only when the send returned no error; after an error the old record stays, so a later
  // look still sees the difference and tries again.
  sent_ = Sent{std::move(monitors), selected};
}

Task<void> MonitorListFeed::opened() {
  // Read before the list: if the viewer switches during the enumeration, the next look finds
  // another index and sends again.
  const std::uint64_t selected = link_->cells().requested_monitor.load();
  auto listed = co_await run_blocking([] { return platform::enumerate_monitors(); });
  // A failed enumeration still sends a list here, an empty one, whereas look() sends nothing and
  // leaves the last list standing.
  co_await send(listed ? std::move(*listed) : std::vector<platform::MonitorInfo>{}, selected);
}

Task<void> MonitorListFeed::look() {
  if (!sent_) co_return;
  auto listed = co_await run_blocking([] { return platform::enumerate_monitors(); });
  if (!listed) co_return;
  const std::uint64_t selected = link_->cells().requested_monitor.load();
  // Compared after the wait, since opened() may have replaced the record meanwhile.
  if (sent_ && *listed == sent_->monitors && selected == sent_->selected) co_return;
  QLOG_INFO(kTarget, "the monitors changed; the viewer gets the new list",
            log::field("monitors", listed->size()), log::field("selected", selected));
  co_await send(std::move(*listed), selected);
}

Task<void> MonitorListFeed::follow(std::shared_ptr<MonitorListFeed> feed) {
  using namespace asio::experimental::awaitable_operators;
  const ViewerControl& control = feed->link_->cells().control;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!control.is_cut()) {
    timer.expires_after(kMonitorLook);
    boost::system::error_code ec;
    const auto woke = co_await (timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)) ||
                                control.wait_cut());
    // Index 1 means that the cut won the race against the timer.
    if (woke.index() == 1 || control.is_cut()) break;
    co_await feed->look();
  }
}

}  // namespace quorin::session
