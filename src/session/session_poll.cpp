#include "session/session_poll.hpp"

#include "backend/api_client.hpp"
#include "core/log.hpp"
#include "session/session_params.hpp"

namespace quorin::session {

namespace {
constexpr const char* kTarget = "quorin_agent::session_poll";
}  // namespace

SessionPoll::SessionPoll(SessionManager manager, ApiConfig config,
                         std::unique_ptr<platform::SecureStore> store, PollTimings timings)
    : manager_(std::move(manager)),
      config_(std::move(config)),
      store_(std::move(store)),
      timings_(timings) {}

Task<AgentResult<void>> SessionPoll::round() {
  const SessionStatus status = co_await manager_.status_locked();
  if (const auto* failed = std::get_if<status::Error>(&status)) {
    // A failed session must not make the computer unreachable: end it, then poll.
    QLOG_WARN(kTarget, "previous session failed; ending it before polling again",
              log::display("error", failed->message));
    co_await manager_.stop();
  } else if (!std::holds_alternative<status::Idle>(status)) {
    co_return AgentResult<void>();
  }
  QUORIN_CO_TRY_ASSIGN(auto answer, co_await backend::fetch_pending_session(config_, *store_));
  if (!answer.session) co_return AgentResult<void>();
  const backend::PendingSession& pending = *answer.session;
  const auto now = std::chrono::steady_clock::now();
  if (last_started_ && last_started_->first == pending.sessionId &&
      now - last_started_->second < timings_.repeat_guard) {
    co_return AgentResult<void>();
  }
  last_started_.emplace(pending.sessionId, now);  // a failed start is covered too
  SessionParams params = session_params_from_pending(config_.api_base_url, pending);
  QLOG_INFO(kTarget, "session discovered via poll; joining signaling room",
            log::field("session_id", pending.sessionId),
            log::field("session_type", pending.sessionType));
  auto started = co_await manager_.start(std::move(params));
  if (!started) {
    QLOG_WARN(kTarget, "failed to start discovered session", log::error(started.error()));
    co_return fail(std::move(started).error());
  }
  QLOG_DEBUG(kTarget, "session runtime started", log::field("session_id", started->session_id));
  co_return AgentResult<void>();
}

Task<void> SessionPoll::run() {
  bool waiting_for_enrolment = false;
  while (true) {
    auto outcome = co_await round();
    std::chrono::steady_clock::duration wait = std::chrono::seconds(config_.session_poll_secs);
    if (!outcome && outcome.error().kind() == AgentError::Kind::NotPaired) {
      // Not enrolled yet is no failure of the backend: the page enrols the
      // computer any moment on a first start, and the first session must not
      // wait a back-off for it. The round fails before any request.
      if (!waiting_for_enrolment)
        QLOG_DEBUG(kTarget, "session poll: not paired yet; waiting for enrolment");
      waiting_for_enrolment = true;
    } else if (!outcome) {
      wait = timings_.failure_wait;
      QLOG_WARN(kTarget, "session poll failed; backing off", log::error(outcome.error()));
    } else {
      waiting_for_enrolment = false;
    }
    co_await sleep_for(wait);
  }
}

Task<void> run_session_poll(SessionManager manager) {
  SessionPoll poll(std::move(manager), load_api_config(), platform::open_key_store());
  co_await poll.run();
}

}  // namespace quorin::session
