/*
 * Runs at most one current session and owns its status, phase, deadline and transport mode, all
 * changed on one strand. A start spawns the runner's task; its reports come back through
 * SessionLink, tagged with the session's generation, and are dropped once that session is no
 * longer the current one. Phases only move forward, each arming its own deadline. A session ends
 * through finish() when its task returns or overstays, or through stop(), which waits a limited
 * time. After a change, publish() copies the state to where snapshot() can read it without the
 * strand.
 */
#include "session/session_controller.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>

#include "core/log.hpp"
#include "session/session_deadlines.hpp"

namespace quorin::session {

namespace {

constexpr const char* kTarget = "quorin_agent::session::manager";

// Decided per status type at compile time: a status without a session_id gives an empty string, so
// stop() needs no case for each.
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

// A phase's deadline and the deadline's name (none: the end's own limit, past
// which the session is left behind).
struct PhaseDeadline {
  std::chrono::seconds limit;
  std::optional<DeadlineName> name;
};

// Live has no limit, so reaching it leaves the timer off. Ending has a limit but no name, and
// deadline_passed() tells by the missing name that the task itself is overdue.
std::optional<PhaseDeadline> deadline_of(SessionPhase phase) {
  switch (phase) {
    case SessionPhase::Joining:
      return PhaseDeadline{kJoinDeadline, DeadlineName::Join};
    case SessionPhase::AwaitingOffer:
      return PhaseDeadline{kOfferDeadline, DeadlineName::Offer};
    case SessionPhase::AwaitingConnection:
      return PhaseDeadline{kConnectionDeadline, DeadlineName::Connection};
    case SessionPhase::AwaitingViewer:
      return PhaseDeadline{kFirstHeardDeadline, DeadlineName::FirstHeard};
    case SessionPhase::Ending:
      return PhaseDeadline{kEndLimit, std::nullopt};
    case SessionPhase::Live:
      return std::nullopt;
  }
  return std::nullopt;
}

std::uint64_t seconds_of(std::chrono::seconds s) { return static_cast<std::uint64_t>(s.count()); }

}  // namespace

std::string_view phase_name(SessionPhase phase) {
  switch (phase) {
    case SessionPhase::Joining:
      return "joining";
    case SessionPhase::AwaitingOffer:
      return "awaiting_offer";
    case SessionPhase::AwaitingConnection:
      return "awaiting_connection";
    case SessionPhase::AwaitingViewer:
      return "awaiting_viewer";
    case SessionPhase::Live:
      return "live";
    case SessionPhase::Ending:
      return "ending";
  }
  return "unknown";
}

// ---- SessionLink: reports go to the strand, tagged with the session.

CaptureCells SessionLink::capture_cells() const {
  // Each pointer aims at one member but shares ownership of the whole SessionCells, so a capture
  // loop that outlasts the session's record still has valid cells.
  return CaptureCells{
      std::shared_ptr<std::atomic<bool>>(cells_, &cells_->capture_stop),
      std::shared_ptr<ProfileCell>(cells_, &cells_->profile),
      std::shared_ptr<std::atomic<std::uint64_t>>(cells_, &cells_->requested_monitor),
  };
}

void SessionLink::room_joined() const {
  asio::post(controller_->strand_, [c = controller_, g = generation_] {
    if (auto* s = c->running(g)) c->advance(*s, SessionPhase::AwaitingOffer);
  });
}

void SessionLink::answered() const {
  // Set at once by the caller; the status and phase follow later on the strand.
  cells_->answer_sent.set();
  asio::post(controller_->strand_, [c = controller_, g = generation_] {
    auto* s = c->running(g);
    // A session told to end has had its control cut, so a late answer must not turn its status to
    // Connected.
    if (s == nullptr || s->phase == SessionPhase::Ending) return;
    if (!c->transition(status::Connected{s->cells->session_id, unix_seconds_now()})) return;
    c->advance(*s, SessionPhase::AwaitingConnection);
    // advance() publishes only when the phase moves. If peer_connected() came first, the phase is
    // already AwaitingViewer and advance() returns early, yet the new Connected status still has
    // to be shown.
    c->publish();
  });
}

void SessionLink::peer_connected() const {
  asio::post(controller_->strand_, [c = controller_, g = generation_] {
    auto* s = c->running(g);
    if (s == nullptr) return;
    if (!s->viewer_connected) {
      s->viewer_connected = true;
      // The person at the computer and the support desk both ask when a
      // viewer was there: once per session, at the default level.
      QLOG_INFO(kTarget, "viewer connected", log::field("session_id", s->cells->session_id),
                log::field("after_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - s->started_at)
                                           .count()));
    }
    // Does nothing on a reconnection, as the phase is already this one or later, so a Live session
    // does not get the first-heard deadline back.
    c->advance(*s, SessionPhase::AwaitingViewer);
  });
}

void SessionLink::viewer_heard() const {
  asio::post(controller_->strand_, [c = controller_, g = generation_] {
    if (auto* s = c->running(g)) c->advance(*s, SessionPhase::Live);
  });
}

void SessionLink::fail(SessionEnd end) const {
  asio::post(controller_->strand_, [c = controller_, g = generation_, e = std::move(end)] {
    if (auto* s = c->running(g)) c->end_with(*s, e);
  });
}

void SessionLink::switch_monitor(std::uint64_t index) const {
  // Written straight to the atomic cell without the strand. No publish is needed, because
  // snapshot() reads the cell itself.
  cells_->requested_monitor.store(index);
}

Task<void> SessionLink::record_ice_failure() const {
  // Awaited rather than posted, so the caller resumes only after the failure is booked and any
  // switch to the fallback is made.
  co_await on_strand(controller_->strand_, [c = controller_, g = generation_] {
    // The book and the transport mode outlive sessions: a finished one's
    // failure must not count towards the next session's switch.
    if (c->running(g) == nullptr) return;
    // The qualifier is needed: inside this member function the plain name would find the member
    // and not the free function.
    if (session::record_ice_failure(c->ice_, std::chrono::steady_clock::now()) ==
        IceFailureOutcome::Absorbed) {
      QLOG_DEBUG(kTarget, "ICE failed event absorbed by 30s grace window");
    } else {
      c->switch_to_wss_here();
    }
    c->publish();
  });
}

void SessionLink::set_stats_source(std::shared_ptr<StatsSource> source) const {
  asio::post(controller_->strand_, [c = controller_, g = generation_, src = std::move(source)] {
    if (auto* s = c->running(g)) {
      s->stats_source = src;
      c->publish();
    }
  });
}

// ---- SessionController

std::shared_ptr<SessionController> SessionController::create(Executor ex, SessionRunner runner,
                                                             RoomMessageContext rooms) {
  return std::make_shared<SessionController>(std::move(ex), std::move(runner), std::move(rooms));
}

SessionController::SessionController(Executor ex, SessionRunner runner, RoomMessageContext rooms)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      runner_(std::move(runner)),
      rooms_(std::move(rooms)),
      deadline_(strand_) {}

// The one place the status changes.
Result<void> SessionController::transition(SessionStatus to) {
  // A refused change returns here with status_ as it was. Callers that discard the result accept
  // that the old status then stays.
  QUORIN_TRY_VOID(check_transition(status_, status_kind(to)));
  status_ = std::move(to);
  return {};
}

// Call on the strand, and do not keep the pointer beyond the current handler: finish() and stop()
// destroy the record it points to.
SessionController::Running* SessionController::running(std::uint64_t generation) {
  if (!running_ || running_->generation != generation) return nullptr;
  return &*running_;
}

void SessionController::advance(Running& session, SessionPhase phase) {
  // Relies on the phases being declared in the order a session passes through them. Reports may
  // skip or arrive late: if viewer_heard() has made the session Live, a peer_connected() handled
  // afterwards changes nothing.
  if (phase <= session.phase) return;
  QLOG_DEBUG(kTarget, "session phase", log::field("session_id", session.cells->session_id),
             log::display("phase", phase_name(phase)));
  session.phase = phase;
  arm_deadline(session);
  publish();
}

void SessionController::arm_deadline(Running& session) {
  // cancel() cannot recall a wait that has already expired and is queued with no error. Raising
  // the token makes it stale: a handler queued with token 5 finds 6 and returns, instead of ending
  // the session on the new phase's account.
  const std::uint64_t token = ++deadline_token_;
  deadline_.cancel();
  const auto deadline = deadline_of(session.phase);
  if (!deadline) return;
  deadline_.expires_after(deadline->limit);
  deadline_.async_wait(asio::bind_executor(
      strand_,
      [self = shared_from_this(), g = session.generation, token](boost::system::error_code ec) {
        if (!ec) self->deadline_passed(g, token);
      }));
}

void SessionController::deadline_passed(std::uint64_t generation, std::uint64_t token) {
  Running* session = running(generation);
  if (session == nullptr || token != deadline_token_) return;
  const auto deadline = deadline_of(session->phase);
  if (!deadline) return;
  if (!deadline->name) {
    // Its task is stuck (a grab or a teardown that never returns): the record
    // is finished without it, so that the computer can take the next session.
    // The viewer's control was cut when it was told to end. Whatever the task
    // reports later belongs to no session any more.
    QLOG_WARN(kTarget, "session left behind; it did not end in time",
              log::field("session_id", session->cells->session_id),
              log::field("seconds", seconds_of(deadline->limit)));
    session->cells->control.cut();
    // This resets the record, so `session` points to nothing afterwards and the function must
    // return.
    finish(generation, SessionEnd::left_behind(session->cells->failure.value()));
    return;
  }
  QLOG_WARN(kTarget, "session deadline passed; ending the session",
            log::field("session_id", session->cells->session_id),
            log::display("phase", phase_name(session->phase)),
            log::field("seconds", seconds_of(deadline->limit)));
  // Leads to a second deadline. If no offer comes within kOfferDeadline, the session moves to
  // Ending and its task has kEndLimit to return; past that, this function runs again and takes the
  // branch above.
  end_with(*session, SessionEnd::deadline(*deadline->name));
}

void SessionController::end_with(Running& session, SessionEnd end) {
  // The viewer's control ends first, before anything else of the session;
  // then the capture loop is told, so that whoever wakes on the failure finds
  // it told.
  session.cells->control.cut();
  session.cells->capture_stop.store(true);
  session.cells->failure.set(std::move(end));
  // Arms kEndLimit the first time only. A further failure while already Ending does not extend the
  // time the task has.
  advance(session, SessionPhase::Ending);
}

void SessionController::log_ended(const Running& session, std::string_view how) {
  const auto lasted = std::chrono::steady_clock::now() - session.started_at;
  QLOG_INFO(
      kTarget, "session ended", log::field("session_id", session.cells->session_id),
      log::field("lasted_s", std::chrono::duration_cast<std::chrono::seconds>(lasted).count()),
      log::field("viewer_connected", session.viewer_connected), log::field("how", how));
}

void SessionController::finish(std::uint64_t generation, const SessionEnd& end) {
  Running* session = running(generation);
  // The generation no longer matches: the record was closed without waiting for this task, and a
  // newer session may be running. Its status must not be touched.
  if (session == nullptr) {
    QLOG_DEBUG(kTarget, "a session that was left behind has ended");
    return;
  }
  // A stop owns the end of a session it is stopping.
  if (std::holds_alternative<status::Disconnecting>(status_)) return;
  if (end.ordinary()) {
    (void)transition(status::Idle{});
  } else {
    // An end that is not ordinary must carry an error, since it is dereferenced here and below.
    QLOG_WARN(kTarget, "session task failed", log::error(*end.error()));
    (void)transition(status::Error{end.error()->display()});
  }
  // Logged before the reset, because `session` refers into running_.
  log_ended(*session, end.how());
  last_end_ = end;
  running_.reset();
  ++deadline_token_;
  deadline_.cancel();
  publish();
}

Task<Result<StartedSession>> SessionController::start(SessionParams params) {
  auto self = shared_from_this();
  co_return co_await on_strand(
      strand_, [self, p = std::move(params)]() mutable -> Result<StartedSession> {
        // Copied first, since the parameters are moved into the task's arguments below while the
        // id is still needed for the answer.
        std::string id = p.session_id;
        // This is what keeps a second session out: when the current status does not allow
        // Connecting, the start is refused before a generation is used or a task is spawned.
        if (auto moved = self->transition(status::Connecting{id}); !moved)
          return fail(moved.error());
        Running session;
        session.generation = self->next_generation_++;
        session.cells = std::make_shared<SessionCells>(self->ex_, id);
        auto [stop_tx, stop_rx] = make_oneshot<Unit>(self->ex_);
        session.stop_sender.emplace(std::move(stop_tx));
        SessionTaskArgs args{std::move(p), self->rooms_,
                             std::make_shared<SessionLink>(self, session.cells, session.generation),
                             std::move(stop_rx)};
        // The task's reports reach the strand only after this handler: it cannot
        // see the record before the record holds it. It runs on the session's
        // sequence, and so does whatever it spawns on its own executor.
        session.task.emplace(spawn_joinable(
            session.cells->sequence.executor(),
            [](std::shared_ptr<SessionController> c, std::uint64_t g,
               Task<SessionEnd> body) -> Task<void> {
              SessionEnd end = co_await std::move(body);
              // The body runs on the session's own sequence, so its result is posted to the
              // strand, where finish() may touch the record.
              asio::post(c->strand_, [c, g, end = std::move(end)] { c->finish(g, end); });
            }(self, session.generation, self->runner_(std::move(args)))));
        self->running_.emplace(std::move(session));
        // Called directly because the first phase is not entered through advance(), which would
        // otherwise arm it.
        self->arm_deadline(*self->running_);
        self->publish();
        return StartedSession{id, status::Connecting{id}};
      });
}

Task<void> SessionController::stop() {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  struct Taken {
    std::optional<JoinHandle> task;
    std::string session_id;
  };
  std::optional<Taken> taken = co_await on_strand(strand_, [self]() -> std::optional<Taken> {
    if (std::holds_alternative<status::Idle>(self->status_)) return std::nullopt;
    Taken t{std::nullopt, session_id_of(self->status_)};
    // Before the status leaves Connected: nothing of the viewer's reaches the
    // desktop from here on.
    if (self->running_) self->running_->cells->control.cut();
    (void)self->transition(status::Disconnecting{t.session_id});
    if (self->running_) {
      Running& s = *self->running_;
      s.cells->capture_stop.store(true);
      if (s.stop_sender) s.stop_sender->send(Unit{});  // a session already gone ignores it
      s.stop_sender.reset();
      // The handle leaves the record so that the task can be joined outside the strand, which
      // stays free for other work during the wait.
      t.task = std::exchange(s.task, std::nullopt);
      // The stop bounds its own wait; no phase deadline runs meanwhile.
      s.phase = SessionPhase::Ending;
      // The phase is set by hand above because advance() would arm a timer. Raising the token also
      // disarms a deadline that has expired but not yet run.
      ++self->deadline_token_;
      self->deadline_.cancel();
    }
    self->publish();
    return t;
  });
  if (!taken) co_return;
  bool left_behind = false;
  if (taken->task) {
    asio::steady_timer limit(co_await asio::this_coro::executor, kEndLimit);
    // Whichever finishes first cancels the other; index 0 is the task's end and index 1 the limit.
    auto ended = co_await (taken->task->join() || limit.async_wait(asio::use_awaitable));
    if (ended.index() == 1) {
      left_behind = true;
      QLOG_WARN(kTarget, "session left behind; it did not end in time",
                log::field("session_id", taken->session_id),
                log::field("seconds", seconds_of(kEndLimit)));
    }
  }
  co_await on_strand(strand_, [self, left_behind] {
    (void)self->transition(status::Idle{});
    // The record is still here even if the task ended in time, because finish() returns early
    // while the status is Disconnecting.
    if (self->running_) {
      self->last_end_ = left_behind ? SessionEnd::left_behind(SessionEnd::local_stop())
                                    : SessionEnd::local_stop();
      log_ended(*self->running_, self->last_end_->how());
    }
    self->running_.reset();
    // Only a stop restores P2P and empties the ICE book. finish() leaves both, so after a session
    // ends by itself the next one starts in the same transport mode.
    self->transport_mode_ = TransportMode::P2p;
    self->ice_.clear();
    self->publish();
  });
}

Task<void> SessionController::change_quality(QualityProfile profile) {
  co_await on_strand(strand_, [self = shared_from_this(), profile] {
    if (self->running_) {
      // Stored in the cell that the session's loops share; snapshot() reads it there too, so
      // nothing is published.
      self->running_->cells->profile.store(profile);
      QLOG_INFO_LIMITED(kTarget, "quality change requested",
                        log::display("profile", profile_name(profile)));
    } else {
      QLOG_DEBUG(kTarget, "change_quality with no active session; ignored");
    }
  });
}

Task<void> SessionController::switch_to_wss() {
  co_await on_strand(strand_, [self = shared_from_this()] {
    self->switch_to_wss_here();
    self->publish();
  });
}

// Must run on the strand, and the caller publishes afterwards. The ICE book is emptied on a real
// switch only; a repeated call leaves it alone.
void SessionController::switch_to_wss_here() {
  if (transport_mode_ == TransportMode::WssFallback) {
    QLOG_DEBUG(kTarget, "switch_to_wss called while already in WSS mode; no-op");
    return;
  }
  const TransportMode previous = transport_mode_;
  transport_mode_ = TransportMode::WssFallback;
  ice_.clear();
  QLOG_INFO(kTarget, "session transport switched to WSS fallback (ICE failed)",
            log::display("previous", transport_mode_name(previous)));
}

void SessionController::publish() {
  // The copy is built before the lock is taken, so readers wait only for the two moves. Call on
  // the strand, which owns the fields read here.
  SessionSnapshot next;
  next.status = status_;
  next.transport_mode = transport_mode_;
  next.ice = ice_;
  next.last_end = last_end_;
  std::shared_ptr<SessionCells> cells;
  if (running_) {
    next.phase = running_->phase;
    next.stats_source = running_->stats_source;
    cells = running_->cells;
  }
  std::lock_guard lock(snapshot_mutex_);
  published_ = std::move(next);
  published_cells_ = std::move(cells);
}

SessionSnapshot SessionController::snapshot() const {
  std::lock_guard lock(snapshot_mutex_);
  SessionSnapshot copy = published_;
  // The cells change without the controller (the run loop's quality-change,
  // the viewer's monitor switch): read as they are now.
  if (published_cells_) {
    copy.profile = published_cells_->profile.load();
    copy.monitor = published_cells_->requested_monitor.load();
  }
  return copy;
}

}  // namespace quorin::session
