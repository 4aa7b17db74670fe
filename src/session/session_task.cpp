#include "session/session_task.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <variant>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/log.hpp"
#include "media/encoder.hpp"
#include "media/peer.hpp"
#include "platform/capture.hpp"
#include "platform/input.hpp"
#include "remote_control/message_pieces.hpp"
#include "remote_control/viewer_input.hpp"
#include "session/capture_loop.hpp"
#include "session/event_loop.hpp"
#include "session/room_messages.hpp"
#include "session/signaling_client.hpp"
#include "session/signaling_url.hpp"

namespace quorin::session {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr const char* kTarget = "quorin_agent::session::manager";

// Everything one session makes, so that its end can release whatever exists.
// Its functions run on the session's sequence only.
struct Session {
  Session(SessionTaskArgs a, TeardownHold h, Executor ex)
      : args(std::move(a)),
        hold(std::move(h)),
        inbound(ex, kSignalingQueueCapacity),
        outbound(ex, kSignalingQueueCapacity) {}
  SessionTaskArgs args;
  TeardownHold hold;  // tests only
  InboundQueue inbound;
  OutboundQueue outbound;
  std::optional<media::SessionPeer> peer;
  // The capture loop, made with the peer and run from the first answer.
  std::optional<CaptureLoop> video;
  std::optional<JoinHandle> capture_task;
  std::optional<JoinHandle> event_loop;

  const SessionLink& link() const { return *args.link; }
  SessionCells& cells() const { return args.link->cells(); }
  const Sequence& sequence() const { return cells().sequence; }
};

// The capture loop; a video that cannot start or cannot go on ends the session.
Task<void> run_video(CaptureLoop loop, std::shared_ptr<SessionLink> link) {
  if (auto failed = co_await loop.run()) link->fail(SessionEnd::video_failed(std::move(*failed)));
}

Task<AgentResult<void>> handle_offer(Session& s, std::string sdp) {
  s.sequence().check();
  const std::string& id = s.args.params.session_id;
  // Where the session's start-up time is counted from (tools/latency).
  QLOG_DEBUG(kTarget, "offer read", log::field("session_id", id));
  QUORIN_CO_TRY_ASSIGN(auto answer, co_await media::answer_offer(s.peer->peer_connection, sdp));
  QUORIN_CO_TRY_VOID(co_await send_signaling(s.outbound, outbound::Answer{id, answer.sdp}));
  QLOG_DEBUG(kTarget, "answer sent", log::field("session_id", id));
  s.link().answered();
  s.peer->peer_connection->answer_sent();  // the candidates of an ICE restart follow it
  // Only the first answer starts the capture-and-encode loop; later offers
  // renegotiate the same connection.
  if (s.video) {
    CaptureLoop loop = std::move(*s.video);
    s.video.reset();
    s.capture_task.emplace(
        spawn_joinable(s.sequence().executor(), run_video(std::move(loop), s.args.link)));
  }
  co_return AgentResult<void>();
}

// What one of several raced waits gives. Boxed, because the awaitable
// operators flatten an operand that is itself a variant into their result.
template <class T>
struct Boxed {
  T value;
};

// Whichever of the raced waits finished first, as its value.
template <class T, class... Same>
T first_of(std::variant<Boxed<T>, Same...> v) {
  return std::visit([](auto&& x) -> T { return std::move(x.value); }, std::move(v));
}

struct StopRequested {};
template <class Outcome>
Task<Boxed<Outcome>> stop_requested(OneShotReceiver<Unit>& stop) {
  (void)co_await stop.receive();  // a value, or the sender went away
  co_return Boxed<Outcome>{StopRequested{}};
}

// What woke the main loop: a stop, the next inbound message (none: the queue
// ended) or the session's failure latch.
struct Failed {};
using Wake = std::variant<StopRequested, std::optional<SignalingInbound>, Failed>;

Task<Boxed<Wake>> next_inbound(InboundQueue& inbound) {
  co_return Boxed<Wake>{co_await inbound.receive()};
}
Task<Boxed<Wake>> failed(const SessionCells& cells) {
  co_await cells.failure.wait();
  co_return Boxed<Wake>{Failed{}};
}

Task<Wake> next_wake(Session& s) {
  co_return first_of(
      co_await (stop_requested<Wake>(s.args.stop) || next_inbound(s.inbound) || failed(s.cells())));
}

// Serves the signaling messages until the session ends, and says how it did.
// A viewer that vanished without a bye ends the session as a failure: through
// the controller's deadlines and the liveness rules (the failure latch), or
// through the signaling socket going quiet (the reader then ends the inbound
// queue).
Task<SessionEnd> serve(Session& s) {
  s.sequence().check();
  const std::string& id = s.args.params.session_id;
  while (true) {
    Wake wake = co_await next_wake(s);
    if (std::holds_alternative<Failed>(wake)) {
      co_return s.cells().failure.value().value_or(
          SessionEnd::failed(AgentError::internal("session failed")));
    }
    if (std::holds_alternative<StopRequested>(wake)) {
      QLOG_INFO(kTarget, "stop requested", log::field("session_id", id));
      (void)co_await send_signaling(s.outbound, outbound::Bye{id, std::string(kClientStopReason)});
      co_return SessionEnd::local_stop();
    }
    auto& inbound = std::get<std::optional<SignalingInbound>>(wake);
    if (!inbound) co_return SessionEnd::signaling_closed();
    SignalingInbound::Message& message = inbound->message;
    if (handle_room_message(s.args.rooms, message)) continue;
    if (auto* offer = std::get_if<inbound::Offer>(&message)) {
      QUORIN_CO_TRY_VOID(co_await handle_offer(s, std::move(offer->sdp)));
    } else if (std::holds_alternative<inbound::Answer>(message)) {
      QLOG_WARN(kTarget, "unexpected answer from gateway");
    } else if (auto* ice = std::get_if<inbound::IceCandidate>(&message)) {
      QUORIN_CO_TRY_VOID(
          co_await media::add_remote_candidate(s.peer->peer_connection, std::move(ice->candidate)));
    } else if (std::holds_alternative<inbound::Bye>(message)) {
      QLOG_INFO(kTarget, "viewer requested bye");
      co_return SessionEnd::viewer_bye();
    } else if (auto* quality = std::get_if<inbound::QualityChange>(&message)) {
      QLOG_INFO(kTarget, "quality-change received",
                log::display("profile", profile_name(quality->profile)),
                log::field("initiated_by", quality->initiated_by.value_or("unknown")));
      s.cells().profile.store(quality->profile);
    } else if (auto* error = std::get_if<inbound::Error>(&message)) {
      co_return SessionEnd::failed(
          AgentError::internal(signaling_error_text(error->code, error->message)));
    }
    // peer_ready: nothing to do.
  }
}

// The signaling socket, or a stop that came first.
using SocketResult = Result<std::shared_ptr<SignalingSocket>, std::string>;
using ConnectStep = std::variant<SocketResult, StopRequested>;

Task<Boxed<ConnectStep>> connect_step(std::string url) {
  co_return Boxed<ConnectStep>{co_await connect_signaling(std::move(url), kSignalingConnectLimit)};
}

// Joins the room and builds the session's objects; the main loop follows.
Task<SessionEnd> run_session_loop(Session& s) {
  s.sequence().check();
  const auto& p = s.args.params;
  QUORIN_CO_TRY_ASSIGN(std::string url, build_signaling_url(p.signaling_url, p.connect_token,
                                                            p.device_jwt, p.session_id));
  // Bounded, and a stop request ends a session that is still connecting.
  ConnectStep connected =
      first_of(co_await (connect_step(std::move(url)) || stop_requested<ConnectStep>(s.args.stop)));
  if (std::holds_alternative<StopRequested>(connected)) {
    QLOG_INFO(kTarget, "stop requested", log::field("session_id", p.session_id));
    co_return SessionEnd::local_stop();
  }
  auto& socket = std::get<SocketResult>(connected);
  if (!socket) co_return fail(AgentError::internal("ws connect failed: " + socket.error()));
  spawn_signaling_tasks(std::move(*socket), s.inbound, s.outbound);
  QUORIN_CO_TRY_VOID(co_await send_signaling(s.outbound, outbound::RegisterDevice{p.session_id}));
  // The wait for the viewer's offer runs from here; building the peer and the
  // capturer happens inside it.
  s.link().room_joined();

  QUORIN_CO_TRY_ASSIGN(auto built, co_await media::build_peer_connection(
                                       p.ice_servers, remote_control::viewer_message_joiners()));
  s.peer = built.first;
  s.link().set_stats_source(peer_stats_source(s.peer->peer_connection));
  CaptureLoopArgs video;
  QUORIN_CO_TRY_ASSIGN(video.capturer, platform::make_screen_capturer());
  QUORIN_CO_TRY_ASSIGN(video.encoder, media::OpenH264Encoder::create());
  video.cells = s.link().capture_cells();
  video.width = p.width;
  video.height = p.height;
  video.fps = std::max(p.fps, 1u);
  video.bitrate_kbps = p.bitrate_kbps;
  video.sink = s.peer->video_track;
  video.sequence = s.sequence();
  s.video.emplace(std::move(video));
  // Opened and initialised from now on, beside the wait for the viewer's offer
  // and the answer (which does not wait for it): the first frame then pays only
  // its grab and encode. A failure is left to the loop, which tries again when
  // it starts.
  co_await s.video->prepare();
  // An X connection: opened on the blocking pool.
  std::shared_ptr<remote_control::ViewerInput> input;
  if (auto sink = co_await run_blocking([] { return platform::make_input_sink(); }); sink) {
    input = std::make_shared<remote_control::ViewerInput>(std::move(*sink));
  } else {
    QLOG_WARN(kTarget, "input sink unavailable; viewer-side input ignored",
              log::error(sink.error()));
  }
  // From here on the session's end closes the input and drops the events
  // still queued for the loop, unread (at once, if it was told to end meanwhile).
  s.cells().control.attach(input, [events = built.second] {
    const std::size_t dropped = events.discard();
    QLOG_DEBUG(kTarget, "queued viewer events dropped unread", log::field("events", dropped));
  });
  s.event_loop.emplace(spawn_joinable(
      s.sequence().executor(),
      session_event_loop(EventLoopArgs{p.session_id, std::move(built.second), s.outbound,
                                       std::move(input), *s.peer, s.args.link})));
  co_return co_await serve(s);
}

// Ends the session in order: first the viewer's control (its input closed,
// its queued events dropped, the keys and buttons it holds released, its event
// loop ended), then the capture loop told and waited for, the peer closed, the
// queues released.
Task<void> end_session(Session& s) {
  s.sequence().check();
  ViewerControl& control = s.cells().control;
  control.cut();
  co_await run_blocking([&control] { control.release_input(); });
  if (s.event_loop) co_await s.event_loop->join();
  s.cells().capture_stop.store(true);
  if (s.hold) co_await s.hold();
  if (s.capture_task) co_await s.capture_task->join();
  if (s.video) co_await s.video->release();  // ended before any answer
  if (s.peer) co_await s.peer->peer_connection->close();
  s.inbound.close();
  s.outbound.close();
  // Emptied before the session is reported ended: the next session may start
  // from then on, and its records must not be emptied with this one's.
  clear_room_records(s.args.rooms);
}

Task<SessionEnd> run_session(SessionTaskArgs args, TeardownHold hold) {
  SessionEnd outcome;
  {
    Session s(std::move(args), std::move(hold), co_await asio::this_coro::executor);
    outcome = co_await run_session_loop(s);
    co_await end_session(s);
  }
#if defined(__GLIBC__)
  // A session's frames pass through many threads, and glibc keeps what each
  // thread's arena freed; hand it back once the session's objects are gone, so
  // that the idle agent is as small as before the session.
  co_await run_blocking([] { return malloc_trim(0); });
#endif
  co_return outcome;
}

}  // namespace

Task<SessionEnd> session_task(SessionTaskArgs args) { return run_session(std::move(args), {}); }

SessionRunner session_task_with_hold(TeardownHold hold) {
  return
      [hold = std::move(hold)](SessionTaskArgs args) { return run_session(std::move(args), hold); };
}

}  // namespace quorin::session
