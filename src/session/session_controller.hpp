// The session controller: the one owner of the session that runs or ran last.
// It alone moves the status, through the transition table of session_status.hpp;
// it makes a session's cells and latches when the session starts, gives every
// phase of the session a deadline and ends a session that misses one, and
// finishes the session's record when the session has ended. All it changes, it
// changes on its strand. The manager, the commands, the poll and the
// background loops reach it through its commands and read its snapshot; a
// running session's tasks report to it through their SessionLink. A session's
// own tasks run on a sequence of their own, made with its cells; the moment it
// tells a session to end, it cuts the viewer's control (viewer_control.hpp)
// before anything else.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/join_handle.hpp"
#include "core/latch.hpp"
#include "core/oneshot.hpp"
#include "core/result.hpp"
#include "core/sequence.hpp"
#include "core/strand.hpp"
#include "session/background_loops.hpp"
#include "session/bandwidth_adapter.hpp"
#include "session/capture_loop.hpp"
#include "session/ice_failure.hpp"
#include "session/quality.hpp"
#include "session/room_messages.hpp"
#include "session/session_end.hpp"
#include "session/session_params.hpp"
#include "session/session_status.hpp"
#include "session/viewer_control.hpp"

namespace quorin::session {

// Where a running session is. Each phase but Live has a deadline
// (session_deadlines.hpp); a phase only ever moves forward.
enum class SessionPhase : std::uint8_t {
  Joining,             // connecting to the room, building the peer
  AwaitingOffer,       // in the room, no offer yet
  AwaitingConnection,  // answered, ICE and DTLS not up yet
  AwaitingViewer,      // connected, nothing heard from the viewer yet
  Live,                // heard: judged by the liveness rules from now on
  Ending,              // told to end (a failure, a stop or a missed deadline)
};
std::string_view phase_name(SessionPhase phase);

// What one running session's tasks share, made anew by every start. The
// controller owns it; the tasks store and load the cells with plain atomic
// operations.
struct SessionCells {
  SessionCells(Executor ex, std::string id)
      : session_id(std::move(id)), sequence(ex), control(ex), answer_sent(ex), failure(ex) {}
  const std::string session_id;
  // The one strand of the session's own tasks: its task, its event loop, its
  // capture loop and its clipboard forwarder.
  const Sequence sequence;
  // What the viewer can still do to this computer; cut first at the end.
  ViewerControl control;
  std::atomic<bool> capture_stop{false};
  ProfileCell profile{QualityProfile::Balanced};
  std::atomic<std::uint64_t> requested_monitor{0};
  // Set once the first answer went out: local candidates wait for it.
  Latch answer_sent;
  // Why the session must end (the first reason wins): the video failed, the
  // connection stayed lost, a deadline passed. The session task ends on it.
  FirstValueLatch<SessionEnd> failure;
};

class SessionController;

// A running session's end of the controller: what its session task, event
// loop and capture loop tell it. Every report carries the session's generation:
// reports of a session that has already been finished (or left behind) are
// ignored. Callable from any thread.
class SessionLink {
 public:
  SessionLink(std::shared_ptr<SessionController> controller, std::shared_ptr<SessionCells> cells,
              std::uint64_t generation)
      : controller_(std::move(controller)), cells_(std::move(cells)), generation_(generation) {}

  SessionCells& cells() const { return *cells_; }
  const std::string& session_id() const { return cells_->session_id; }
  // The cells the capture loop reads, sharing ownership of the session's cells.
  CaptureCells capture_cells() const;

  // The room is joined and the session's objects are built.
  void room_joined() const;
  // An answer went out: Connected with a fresh started_at (each answer); the
  // first one sets answer_sent.
  void answered() const;
  // The connection to the viewer came up (ICE and DTLS).
  void peer_connected() const;
  // Something arrived from the viewer (RTCP, a data-channel message).
  void viewer_heard() const;
  // The session must end, for this reason (the first reason wins).
  void fail(SessionEnd end) const;
  // The viewer asked for another monitor.
  void switch_monitor(std::uint64_t index) const;
  // One ICE failure for the grace-window bookkeeping; enough of them switch the
  // transport to WSS fallback.
  Task<void> record_ice_failure() const;
  // Where the bandwidth loop samples this session's transport.
  void set_stats_source(std::shared_ptr<StatsSource> source) const;

 private:
  std::shared_ptr<SessionController> controller_;
  std::shared_ptr<SessionCells> cells_;
  std::uint64_t generation_;
};

// What the session task receives from start.
struct SessionTaskArgs {
  SessionParams params;
  RoomMessageContext rooms;
  std::shared_ptr<SessionLink> link;
  OneShotReceiver<Unit> stop;  // a value, or a dropped sender: stop
};

// The body of one session, run on the session's sequence: how it ended. A
// parameter, so that the controller's own rules can be tested without media.
using SessionRunner = std::function<Task<SessionEnd>(SessionTaskArgs)>;

struct StartedSession {
  std::string session_id;
  SessionStatus state;  // always Connecting with that id
};

// What others may read of the controller: a copy taken at one moment.
struct SessionSnapshot {
  SessionStatus status = status::Idle{};
  std::optional<SessionPhase> phase;     // none: no session runs
  std::optional<std::uint8_t> profile;   // the running session's profile cell
  std::optional<std::uint64_t> monitor;  // its requested monitor
  std::shared_ptr<StatsSource> stats_source;
  TransportMode transport_mode = TransportMode::P2p;
  IceFailureBook ice;
  // How the session that ran last ended; none before the first end.
  std::optional<SessionEnd> last_end;
};

class SessionController : public BandwidthControl,
                          public std::enable_shared_from_this<SessionController> {
 public:
  static std::shared_ptr<SessionController> create(Executor ex, SessionRunner runner,
                                                   RoomMessageContext rooms);

  // Idle → Connecting and the session task spawned; any other status refuses
  // with Internal "session already in state {debug form}".
  Task<Result<StartedSession>> start(SessionParams params);
  // Any status through Disconnecting to Idle: the session told to stop and
  // waited for, at most kEndLimit. Nothing happens when Idle.
  Task<void> stop();
  // Into the running session's profile cell; without a session only a DEBUG.
  Task<void> change_quality(QualityProfile profile) override;
  // Into WSS-fallback mode, clearing the ICE-failure record; a no-op (DEBUG)
  // when already there.
  Task<void> switch_to_wss();

  SessionSnapshot snapshot() const;
  std::optional<std::uint8_t> current_profile() const override { return snapshot().profile; }
  std::shared_ptr<StatsSource> stats_source() const override { return snapshot().stats_source; }

  SessionController(Executor ex, SessionRunner runner, RoomMessageContext rooms);

 private:
  friend class SessionLink;

  struct Running {
    std::uint64_t generation = 0;
    std::shared_ptr<SessionCells> cells;
    std::optional<OneShotSender<Unit>> stop_sender;
    std::optional<JoinHandle> task;
    SessionPhase phase = SessionPhase::Joining;
    std::shared_ptr<StatsSource> stats_source;
    std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
    bool viewer_connected = false;
  };

  // Everything below runs on the strand.
  Result<void> transition(SessionStatus to);
  Running* running(std::uint64_t generation);
  void advance(Running& session, SessionPhase phase);
  void arm_deadline(Running& session);
  void deadline_passed(std::uint64_t generation, std::uint64_t token);
  void end_with(Running& session, SessionEnd end);
  void finish(std::uint64_t generation, const SessionEnd& end);
  // The session's end at the default level: how long it lasted and how it ended.
  static void log_ended(const Running& session, std::string_view how);
  void switch_to_wss_here();
  void publish();

  Executor ex_;
  Strand strand_;
  SessionRunner runner_;
  RoomMessageContext rooms_;
  // The record, on the strand only.
  SessionStatus status_ = status::Idle{};
  std::optional<Running> running_;
  IceFailureBook ice_;
  TransportMode transport_mode_ = TransportMode::P2p;
  std::optional<SessionEnd> last_end_;
  std::uint64_t next_generation_ = 1;
  asio::steady_timer deadline_;
  std::uint64_t deadline_token_ = 0;
  // What snapshot() hands out, written by publish() after every change.
  mutable std::mutex snapshot_mutex_;
  SessionSnapshot published_;
  std::shared_ptr<SessionCells> published_cells_;
};

}  // namespace quorin::session
