#include "session/event_loop.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "core/log.hpp"
#include "platform/clipboard.hpp"
#include "platform/monitors.hpp"
#include "remote_control/clipboard_forward.hpp"
#include "remote_control/control_messages.hpp"
#include "remote_control/input_message.hpp"
#include "session/monitor_list.hpp"

namespace quorin::session {

namespace {

constexpr const char* kTarget = "quorin_agent::session::manager";
constexpr const char* kPeerTarget = "quorin_agent::session::peer";
constexpr std::chrono::seconds kAnswerWait{10};

std::string_view text_of(const media::SharedBytes& bytes) {
  if (!bytes) return {};
  return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// Where viewer pointer positions land: the monitor the viewer watches. The list
// is read again when the viewer switches monitor and when a capturer met a
// change of the desktop's layout since it was read (a new resolution).
class MonitorRectCache {
 public:
  Task<platform::MonitorRect> rect_for(std::uint64_t index) {
    const std::uint64_t changes = platform::layout_changes_seen();
    if (!monitors_ || index != index_ || changes != changes_) {
      auto listed = co_await run_blocking([] { return platform::enumerate_monitors(); });
      monitors_ = listed ? std::move(*listed) : std::vector<platform::MonitorInfo>{};
      index_ = index;
      changes_ = changes;
    }
    co_return platform::monitor_rect_or_first(*monitors_, index);
  }

 private:
  std::optional<std::vector<platform::MonitorInfo>> monitors_;
  std::uint64_t index_ = 0;
  std::uint64_t changes_ = 0;
};

// Injects one message of the viewer's, unless the session's end closed the
// input first (ViewerInput looks at that under its own lock, on the pool).
Task<void> handle_input(EventLoopArgs& a, MonitorRectCache& monitors,
                        const media::SharedBytes& payload) {
  a.link->cells().sequence.check();
  if (!a.input) co_return;  // no sink: input is dropped silently
  const std::string_view text = text_of(payload);
  auto message = remote_control::parse_input_message(text);
  if (!message) {
    QLOG_WARN(kTarget, "invalid input JSON", log::error(message.error()),
              log::field("payload_len", text.size()));
    co_return;
  }
  const auto rect = co_await monitors.rect_for(a.link->cells().requested_monitor.load());
  const remote_control::InputMessage& msg = *message;
  auto injected =
      co_await run_blocking([input = a.input, &msg, rect] { return input->inject(msg, rect); });
  if (!injected) QLOG_WARN(kTarget, "input dispatch failed", log::error(injected.error()));
}

// A switch goes to the capture loop only when the monitor list has the index:
// one the list does not have would make it stop, fail and restore capture at
// every tick for as long as the index stands. Refused: one WARN, capture goes
// on with the monitor it has.
Task<void> handle_switch_monitor(EventLoopArgs& a, std::uint64_t index) {
  auto listed = co_await run_blocking([] { return platform::enumerate_monitors(); });
  if (!listed) {
    QLOG_WARN(kTarget, "monitor switch refused: the monitor list cannot be read",
              log::field("monitor", index), log::error(listed.error()));
    co_return;
  }
  if (index >= listed->size()) {
    QLOG_WARN(kTarget, "monitor switch refused: no such monitor", log::field("monitor", index),
              log::field("monitors", listed->size()));
    co_return;
  }
  QLOG_INFO_LIMITED(kTarget, "viewer requested monitor switch", log::field("monitor", index));
  a.link->switch_monitor(index);
}

// The session's one clipboard forwarder; `running` is cleared when it ends (the
// channel closed), so that a "clipboard" channel opened later gets one again.
// The session's end stops it at once: nothing of this computer's clipboard
// goes to the viewer after that, even when the teardown is left behind.
Task<void> forward_clipboard(media::SessionPeer peer, std::shared_ptr<SessionLink> link,
                             std::shared_ptr<std::atomic<bool>> running) {
  using namespace asio::experimental::awaitable_operators;
  link->cells().sequence.check();
  const ViewerControl& control = link->cells().control;
  if (!control.is_cut()) {
    co_await (remote_control::clipboard_forward_loop(std::move(peer)) || control.wait_cut());
  }
  running->store(false);
}

// When the viewer was last heard from: its RTCP (the peer stamps it) or a
// data-channel message (stamped here). The first time is reported to the
// controller: the viewer is there.
class ViewerHeard {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  std::optional<TimePoint> latest(const media::PeerConnection& peer) const {
    const auto rtcp = peer.viewer_last_heard();
    if (!rtcp) return message_;
    if (!message_) return rtcp;
    return std::max(*rtcp, *message_);
  }
  void message(TimePoint now) { message_ = now; }
  // True the first time the viewer counts as heard.
  bool first(const media::PeerConnection& peer) {
    if (reported_ || !latest(peer)) return false;
    reported_ = true;
    return true;
  }

 private:
  std::optional<TimePoint> message_;
  bool reported_ = false;
};

}  // namespace

Task<AgentResult<void>> send_control(std::shared_ptr<media::DataChannelSlot> slot,
                                     std::string text) {
  auto guard = co_await slot->send_lock().lock();
  auto channel = slot->current();
  if (!channel) {
    QLOG_DEBUG(kPeerTarget, "send_control: no control channel open yet; dropping");
    co_return AgentResult<void>();
  }
  auto sent = channel->send_text(text);
  if (!sent) co_return fail(AgentError::internal("control send: " + sent.error().text));
  co_return AgentResult<void>();
}

namespace {

void report(EventLoopArgs& a, PeerLiveness::Change change) {
  switch (change) {
    case PeerLiveness::Change::None:
      break;
    case PeerLiveness::Change::LostState:
      QLOG_INFO_LIMITED(kTarget,
                        "peer connection disconnected or failed; waiting for it to recover");
      break;
    case PeerLiveness::Change::LostQuiet:
      QLOG_INFO_LIMITED(
          kTarget, "nothing heard from the viewer; waiting for it to come back",
          log::field("seconds", static_cast<std::uint64_t>(kViewerQuietLimit.count())));
      break;
    case PeerLiveness::Change::Recovered:
      QLOG_INFO_LIMITED(kTarget, "peer connection recovered");
      break;
    case PeerLiveness::Change::Restarted:
      QLOG_DEBUG(kTarget, "ICE restart: a new ICE phase for the connection");
      break;
    case PeerLiveness::Change::GivenUp:
      QLOG_WARN(kTarget, "peer connection lost; ending the session",
                log::field("seconds", static_cast<std::uint64_t>(kPeerLostLimit.count())));
      a.link->fail(SessionEnd::viewer_lost());
      break;
  }
}

// When the viewer is next to be looked at. A task of its own on the session's
// sequence waits for that time and queues a LivenessLook behind the events
// already there: the loop only ever receives, and no event can be lost to a
// receive raced against a timer.
class LookTimer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit LookTimer(Executor ex) : timer_(std::move(ex), TimePoint::max()) {}

  // A look at `at` (none: no look), unless one is due earlier.
  void arm(std::optional<TimePoint> at) {
    if (!at || (due_ && *due_ <= *at)) return;
    due_ = at;
    timer_.expires_at(*at);  // wakes the task to wait for the new time
  }
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

  static Task<void> run(std::shared_ptr<LookTimer> self, Channel<media::PeerEvent> events) {
    while (!self->stopped_) {
      boost::system::error_code ec;
      co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->stopped_) co_return;
      if (!self->due_ || std::chrono::steady_clock::now() < *self->due_) continue;  // re-armed
      self->due_.reset();
      self->timer_.expires_at(TimePoint::max());
      if (!co_await events.send(media::peer_event::LivenessLook{})) co_return;  // the queue ended
    }
  }

 private:
  asio::steady_timer timer_;
  std::optional<TimePoint> due_;
  bool stopped_ = false;
};

void look(EventLoopArgs& a, PeerLiveness& liveness, ViewerHeard& heard) {
  const media::PeerConnection& peer = *a.peer.peer_connection;
  const auto last = heard.latest(peer);
  const auto now = std::chrono::steady_clock::now();
  QLOG_TRACE(
      kTarget, "liveness look",
      log::field(
          "heard_ms_ago",
          last ? std::chrono::duration_cast<std::chrono::milliseconds>(now - *last).count() : -1));
  if (heard.first(peer)) a.link->viewer_heard();
  report(a, liveness.look(last, now));
}

// A message on a data channel: the viewer is there.
void heard_message(EventLoopArgs& a, ViewerHeard& heard) {
  heard.message(std::chrono::steady_clock::now());
  if (heard.first(*a.peer.peer_connection)) a.link->viewer_heard();
}

}  // namespace

Task<void> session_event_loop(EventLoopArgs a) {
  using namespace asio::experimental::awaitable_operators;
  const SessionCells& cells = a.link->cells();
  cells.sequence.check();
  const ViewerControl& control = cells.control;
  MonitorRectCache monitors;
  PeerLiveness liveness;
  ViewerHeard heard;
  auto looks = std::make_shared<LookTimer>(cells.sequence.executor());
  spawn(cells.sequence.executor(), LookTimer::run(looks, a.events));
  looks->arm(liveness.next_look(std::chrono::steady_clock::now()));
  const Latch& answer_sent = cells.answer_sent;
  auto forwarding = std::make_shared<std::atomic<bool>>(false);
  auto monitor_list = std::make_shared<MonitorListFeed>(a.peer.control_channel, a.link);
  spawn(cells.sequence.executor(), MonitorListFeed::follow(monitor_list));
  std::uint64_t handled = 0;
  while (auto event = co_await a.events.receive()) {
    // Once the session is told to end, nothing left here is the viewer's to do.
    if (control.is_cut() || std::holds_alternative<media::peer_event::Closed>(*event)) break;
    ++handled;
    if (std::holds_alternative<media::peer_event::LivenessLook>(*event)) {
      look(a, liveness, heard);
      looks->arm(liveness.next_look(std::chrono::steady_clock::now()));
    } else if (auto* candidate = std::get_if<media::peer_event::LocalCandidate>(&*event)) {
      if (!answer_sent.is_set()) {
        // Bounded: an answer that never goes out ends the session anyway.
        asio::steady_timer limit(cells.sequence.executor(), kAnswerWait);
        (void)co_await (answer_sent.wait() || limit.async_wait(asio::use_awaitable) ||
                        control.wait_cut());
      }
      // A closed queue means the session is ending: nothing to report.
      (void)co_await send_signaling(a.outbound,
                                    outbound::IceCandidate{a.session_id, candidate->candidate});
    } else if (auto* input = std::get_if<media::peer_event::InputReceived>(&*event)) {
      heard_message(a, heard);
      co_await handle_input(a, monitors, input->payload);
    } else if (std::holds_alternative<media::peer_event::ControlOpened>(*event)) {
      co_await monitor_list->opened();
    } else if (auto* message = std::get_if<media::peer_event::ControlReceived>(&*event)) {
      heard_message(a, heard);
      if (auto index = remote_control::parse_switch_monitor(text_of(message->payload)))
        co_await handle_switch_monitor(a, *index);
    } else if (std::holds_alternative<media::peer_event::ClipboardOpened>(*event)) {
      if (!forwarding->exchange(true))
        spawn(cells.sequence.executor(), forward_clipboard(a.peer, a.link, forwarding));
    } else if (auto* clip = std::get_if<media::peer_event::ClipboardReceived>(&*event)) {
      heard_message(a, heard);
      if (auto text = remote_control::parse_clipboard_message(text_of(clip->payload))) {
        // The clipboard reports its own failures. Looked at again on the pool:
        // the cut may have come meanwhile.
        (void)co_await run_blocking([t = std::move(*text), &control] {
          return control.is_cut() ? AgentResult<void>() : platform::write_clipboard_text(t);
        });
      }
    } else if (std::holds_alternative<media::peer_event::DisconnectedOrFailed>(*event)) {
      co_await a.link->record_ice_failure();
      report(a, liveness.disconnected_or_failed(std::chrono::steady_clock::now()));
      looks->arm(liveness.next_look(std::chrono::steady_clock::now()));
    } else if (std::holds_alternative<media::peer_event::Connected>(*event)) {
      a.link->peer_connected();
      report(a, liveness.connected());
    } else if (std::holds_alternative<media::peer_event::IceRestarted>(*event)) {
      report(a, liveness.restarted(std::chrono::steady_clock::now()));
      looks->arm(liveness.next_look(std::chrono::steady_clock::now()));
    }
  }
  looks->stop();
  // Nobody reads the queue any more: what is left goes, and so do the senders.
  a.events.discard();
  QLOG_DEBUG(kTarget, "session event loop ended", log::field("session_id", a.session_id),
             log::field("events_handled", handled));
}

}  // namespace quorin::session
