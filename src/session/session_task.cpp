#include "session/session_task.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <mutex>
#include <optional>

#include "core/cancellation.hpp"
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/log.hpp"
#include "media/encoder.hpp"
#include "media/peer.hpp"
#include "platform/capture.hpp"
#include "platform/input.hpp"
#include "session/capture_loop.hpp"
#include "session/event_loop.hpp"
#include "session/room_messages.hpp"
#include "session/signaling_client.hpp"
#include "session/signaling_url.hpp"

namespace quorin::session {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr const char* kTarget = "quorin_agent::session::manager";

// The capture loop's report that the video cannot start or go on, which ends
// the session as an error.
class VideoFailure {
 public:
  explicit VideoFailure(Executor ex) : signal_(std::move(ex)) {}
  void report(AgentError error) {
    {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = std::move(error);
    }
    signal_.cancel();
  }
  Task<void> wait() const { return signal_.wait(); }
  AgentError error() const {
    std::lock_guard lock(mutex_);
    return error_.value_or(AgentError::internal("video failed"));
  }

 private:
  CancellationSignal signal_;
  mutable std::mutex mutex_;
  std::optional<AgentError> error_;
};

// Everything one session makes, so that its end can release whatever exists.
struct Session {
  Session(SessionTaskArgs a, Executor ex)
      : args(std::move(a)),
        inbound(ex, kSignalingQueueCapacity),
        outbound(ex, kSignalingQueueCapacity),
        video_failure(std::make_shared<VideoFailure>(ex)) {}
  SessionTaskArgs args;
  InboundQueue inbound;
  OutboundQueue outbound;
  std::optional<media::SessionPeer> peer;
  // The capture loop's capturer and encoder, made with the peer and handed to
  // the loop at the first answer.
  std::optional<CaptureLoopArgs> video;
  std::shared_ptr<std::atomic<std::uint64_t>> requested_monitor =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<JoinHandle> capture_task;
  std::optional<CancellationSignal> answer_sent;
  std::shared_ptr<VideoFailure> video_failure;
  std::optional<CancellationSignal> peer_lost;  // the event loop's verdict on the connection
};

void set_idle_after_ordinary_end(SessionState& st) {
  st.status = status::Idle{};
  st.task_handle.reset();
  st.stop_sender.reset();
  st.capture_stop.reset();
  st.profile_cell.reset();
}

Task<AgentResult<void>> handle_offer(Session& s, std::string sdp) {
  const std::string& id = s.args.params.session_id;
  // Where the session's start-up time is counted from (tools/latency).
  QLOG_DEBUG(kTarget, "offer read", log::field("session_id", id));
  QUORIN_CO_TRY_ASSIGN(auto answer, co_await media::answer_offer(s.peer->peer_connection, sdp));
  QUORIN_CO_TRY_VOID(co_await send_signaling(s.outbound, outbound::Answer{id, answer.sdp}));
  QLOG_DEBUG(kTarget, "answer sent", log::field("session_id", id));
  s.answer_sent->cancel();
  s.peer->peer_connection->answer_sent();  // the candidates of an ICE restart follow it
  {
    auto& cell = *s.args.handles.state;
    std::lock_guard lock(cell.mutex);
    cell.state.status = status::Connected{id, unix_seconds_now()};
  }
  // Only the first answer starts the capture-and-encode loop; later offers
  // renegotiate the same connection.
  if (s.video) {
    CaptureLoopArgs loop = std::move(*s.video);
    s.video.reset();
    loop.write_sample = [track = s.peer->video_track](const media::EncodedFrame& frame,
                                                      std::chrono::microseconds duration) {
      auto written = track->write_sample(frame, duration);
      // Key frames are rare (a new viewer, a lost picture, the encoder's interval)
      // and mark when a viewer can start decoding.
      if (frame.is_keyframe && written) {
        QLOG_DEBUG(kTarget, "key frame written",
                   log::field("bytes", frame.data ? frame.data->size() : 0));
      }
      return written;
    };
    loop.failed = [failure = s.video_failure](AgentError e) { failure->report(std::move(e)); };
    loop.take_key_frame_request = [track = s.peer->video_track] {
      return track->take_key_frame_request();
    };
    // The connection's key-frame request wakes the loop at once (one value
    // pending is enough).
    Channel<bool> wake(co_await asio::this_coro::executor, 1);
    s.peer->video_track->on_key_frame_request([wake] { (void)wake.try_send(true); });
    loop.key_frame_wake = wake;
    s.capture_task.emplace(
        spawn_joinable(co_await asio::this_coro::executor, capture_loop(std::move(loop))));
  }
  co_return AgentResult<void>();
}

// Serves the signaling messages; true on an ordinary end (bye, stop request).
// A viewer that vanished without a bye ends the session as a failure: through
// the connection that stayed lost, or through the signaling socket going quiet
// (the reader then ends the inbound queue).
Task<AgentResult<bool>> serve(Session& s) {
  const std::string& id = s.args.params.session_id;
  const RoomMessageContext room{s.args.handles.control_grants, s.args.handles.control_watermarks,
                                s.args.handles.multi_streams, s.args.handles.recording};
  while (true) {
    auto next = co_await (s.args.stop.receive() || s.inbound.receive() || s.video_failure->wait() ||
                          s.peer_lost->wait());
    if (next.index() == 2) co_return fail(s.video_failure->error());
    if (next.index() == 3) {
      co_return fail(AgentError::internal(fmt::format(
          "peer connection lost for {} s", static_cast<long long>(kPeerLostLimit.count()))));
    }
    if (next.index() == 0) {  // a stop value, or the sender went away
      QLOG_INFO(kTarget, "stop requested", log::field("session_id", id));
      (void)co_await send_signaling(s.outbound, outbound::Bye{id, std::string(kClientStopReason)});
      co_return true;
    }
    auto inbound = std::get<1>(std::move(next));
    if (!inbound) co_return fail(AgentError::internal("signaling closed unexpectedly"));
    SignalingInbound::Message& message = inbound->message;
    if (handle_room_message(room, message)) continue;
    if (auto* offer = std::get_if<inbound::Offer>(&message)) {
      QUORIN_CO_TRY_VOID(co_await handle_offer(s, std::move(offer->sdp)));
    } else if (std::holds_alternative<inbound::Answer>(message)) {
      QLOG_WARN(kTarget, "unexpected answer from gateway");
    } else if (auto* ice = std::get_if<inbound::IceCandidate>(&message)) {
      QUORIN_CO_TRY_VOID(
          co_await media::add_remote_candidate(s.peer->peer_connection, std::move(ice->candidate)));
    } else if (std::holds_alternative<inbound::Bye>(message)) {
      QLOG_INFO(kTarget, "viewer requested bye");
      co_return true;
    } else if (auto* quality = std::get_if<inbound::QualityChange>(&message)) {
      QLOG_INFO(kTarget, "quality-change received",
                log::display("profile", profile_name(quality->profile)),
                log::field("initiated_by", quality->initiated_by.value_or("unknown")));
      s.args.profile_cell->store(quality->profile);
    } else if (auto* error = std::get_if<inbound::Error>(&message)) {
      co_return fail(AgentError::internal(signaling_error_text(error->code, error->message)));
    }
    // peer_ready: nothing to do.
  }
}

// Joins the room and builds the session's objects; the main loop follows.
Task<AgentResult<bool>> run_session_loop(Session& s) {
  const auto& p = s.args.params;
  auto ex = co_await asio::this_coro::executor;
  QUORIN_CO_TRY_ASSIGN(std::string url, build_signaling_url(p.signaling_url, p.connect_token,
                                                            p.device_jwt, p.session_id));
  // Bounded, and a stop request ends a session that is still connecting.
  auto connected =
      co_await (connect_signaling(url, kSignalingConnectLimit) || s.args.stop.receive());
  if (connected.index() == 1) {
    QLOG_INFO(kTarget, "stop requested", log::field("session_id", p.session_id));
    co_return true;
  }
  auto socket = std::get<0>(std::move(connected));
  if (!socket) co_return fail(AgentError::internal("ws connect failed: " + socket.error()));
  spawn_signaling_tasks(std::move(*socket), s.inbound, s.outbound);
  QUORIN_CO_TRY_VOID(co_await send_signaling(s.outbound, outbound::RegisterDevice{p.session_id}));

  QUORIN_CO_TRY_ASSIGN(auto built, co_await media::build_peer_connection(p.ice_servers));
  s.peer = built.first;
  {
    auto& cell = *s.args.handles.state;
    std::lock_guard lock(cell.mutex);
    cell.state.stats_source = peer_stats_source(s.peer->peer_connection);
  }
  CaptureLoopArgs video;
  QUORIN_CO_TRY_ASSIGN(video.capturer, platform::make_screen_capturer());
  QUORIN_CO_TRY_ASSIGN(video.encoder, media::OpenH264Encoder::create());
  video.cells = CaptureCells{s.args.capture_stop, s.args.profile_cell, s.requested_monitor};
  video.width = p.width;
  video.height = p.height;
  video.fps = std::max(p.fps, 1u);
  video.bitrate_kbps = p.bitrate_kbps;
  // Opened and initialised now, while the viewer is still making its offer: the
  // first frame after the answer then pays only its grab and encode. A failure
  // is left to the loop, which tries again when it starts.
  (void)co_await prepare_capture(video);
  s.video = std::move(video);
  std::shared_ptr<InputSinkSlot> input;
  if (auto sink = platform::make_input_sink(); sink) {
    input = std::make_shared<InputSinkSlot>(ex, std::move(*sink));
  } else {
    QLOG_WARN(kTarget, "input sink unavailable; viewer-side input ignored",
              log::error(sink.error()));
  }
  s.answer_sent.emplace(ex);
  s.peer_lost.emplace(ex);
  spawn(ex, session_event_loop(EventLoopArgs{p.session_id, std::move(built.second), s.outbound,
                                             std::move(input), s.requested_monitor, *s.peer,
                                             s.args.handles, s.answer_sent, s.peer_lost}));
  co_return co_await serve(s);
}

// Ends the session in order: the capture loop told and waited for, the peer
// closed (which ends the event loop), the queues released.
Task<void> end_session(Session& s, bool ordinary) {
  s.args.capture_stop->store(true);
  if (s.capture_task) co_await s.capture_task->join();
  if (s.video) (void)co_await s.video->capturer->stop();  // ended before any answer
  if (s.peer) co_await s.peer->peer_connection->close();
  s.inbound.close();
  s.outbound.close();
  // Emptied before the status says idle: the next session may start from then
  // on, and its records must not be emptied with this one's.
  clear_room_records(s.args.handles);
  {
    auto& cell = *s.args.handles.state;
    std::lock_guard lock(cell.mutex);
    cell.state.stats_source.reset();  // the adapter falls back to its defaults
    if (ordinary) set_idle_after_ordinary_end(cell.state);
  }
}

Task<void> run_session(SessionTaskArgs args) {
  Session s(std::move(args), co_await asio::this_coro::executor);
  auto outcome = co_await run_session_loop(s);
  co_await end_session(s, outcome.ok());
  if (outcome.ok()) co_return;
  const AgentError& e = outcome.error();
  QLOG_WARN(kTarget, "session task failed", log::error(e));
  auto& cell = *s.args.handles.state;
  std::lock_guard lock(cell.mutex);
  SessionState& st = cell.state;
  st.status = status::Error{e.display()};
  st.task_handle.reset();
  st.stop_sender.reset();
  st.capture_stop.reset();
  st.profile_cell.reset();
}

}  // namespace

Task<void> session_task(SessionTaskArgs args) {
  co_await run_session(std::move(args));
#if defined(__GLIBC__)
  // A session's frames pass through many threads, and glibc keeps what each
  // thread's arena freed; hand it back once the session's objects are gone, so
  // that the idle agent is as small as before the session.
  co_await run_blocking([] { return malloc_trim(0); });
#endif
}

}  // namespace quorin::session
