// The session poll against the real TLS test backend (client certificates): a
// pending session becomes a start with the poll's fixed picture settings; no
// request while a session runs; the repeat guard; a failed session is ended
// before the next poll.
#include "session/session_poll.hpp"

#include <gtest/gtest.h>

#include "backend/commands.hpp"
#include "core/json/write.hpp"
#include "support/log_capture.hpp"
#include "test_backend_fixture.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;

// Rounds of SessionPoll are driven one at a time by the tests, with a real SessionManager whose
// runner records the parameters it was given and finishes at once. A test sets the backend's
// answer, runs a round, waits for the runner's record and compares it, the manager's status, the
// log or the requests the backend saw. The device has to be enrolled first, or a round ends before
// it sends anything. Sessions run on the runtime while the test thread looks on, so the record is
// shared under a mutex and the tests wait for a state before they rely on it.
struct Started {
  std::mutex mutex;
  std::vector<SessionParams> params;
  std::atomic<bool> fail_sessions{false};
};

// Records the start and ends the session at once (ordinary end, or failure).
SessionRunner recording_runner(Started& started) {
  // The outer lambda is no coroutine; it passes what it captured as arguments to one that captures
  // nothing. Arguments live in the coroutine's frame, whereas captures live in the lambda object,
  // which may be gone before the task resumes.
  return [&started](SessionTaskArgs a) -> Task<SessionEnd> {
    return [](SessionTaskArgs a, Started& started) -> Task<SessionEnd> {
      {
        std::lock_guard lock(started.mutex);
        started.params.push_back(a.params);
      }
      // Read once per session, so a test can switch from failing to ordinary ends between two
      // rounds.
      if (started.fail_sessions) co_return fail(AgentError::internal("boom"));
      co_return SessionEnd::viewer_bye();
    }(std::move(a), started);
  };
}

// The success flag is false on purpose: the tests expect a start all the same, so a round must go
// by the session in the data. The signaling URL is relative and gets the API's base.
constexpr std::string_view kPending =
    R"({"success":false,"data":{"session":{"sessionId":"p-1","sessionType":"support","status":"anything",)"
    R"("signalingUrl":"room/7","connectToken":"ct-9","iceServers":[{"urls":["stun:stun.example:3478"]}]}}})";

class SessionPollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = quorin::testing::TestBackend::start();
    ASSERT_TRUE(backend_);
    rt_ = std::make_unique<Runtime>();
    manager_.emplace(SessionManager::create(rt_->executor(), recording_runner(started_)));
  }
  void TearDown() override {
    // The session must be stopped while the runtime still runs, and the manager released before
    // the runtime whose executor it was given. After a failed SetUp there is neither, hence the
    // check.
    if (manager_) rt_->block_on(manager_->stop());
    manager_.reset();
    rt_.reset();
  }

  void enrol() {
    auto enrolled = rt_->block_on(
        []() -> Task<bool> { co_return (co_await backend::ensure_enrolled()).ok(); }());
    ASSERT_TRUE(enrolled);
  }

  // Loads the configuration and opens the key store anew for each poll.
  SessionPoll make_poll(PollTimings timings = {}) {
    return SessionPoll(*manager_, load_api_config(), platform::open_key_store(), timings);
  }

  AgentResult<void> round(SessionPoll& poll) {
    return rt_->block_on(
        [](SessionPoll& p) -> Task<AgentResult<void>> { co_return co_await p.round(); }(poll));
  }

  // The session task runs after start returns: wait for its record.
  std::size_t started_count(std::size_t at_least) {
    // Waits up to 2 s (200 times 10 ms) and returns as soon as enough sessions are recorded. When
    // time runs out it gives the real count, so a failed comparison shows how many there were.
    for (int i = 0; i < 200; ++i) {
      {
        // Released before the sleep, or the runner could not add its record meanwhile.
        std::lock_guard lock(started_.mutex);
        if (started_.params.size() >= at_least) return started_.params.size();
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(started_.mutex);
    return started_.params.size();
  }

  std::size_t poll_requests() { return backend_->requests("/api/agent/sessions/poll").size(); }

  std::unique_ptr<quorin::testing::TestBackend> backend_;
  // Declared before the runtime and the manager, and so destroyed after them: the runner holds a
  // reference to it.
  Started started_;
  std::unique_ptr<Runtime> rt_;
  std::optional<SessionManager> manager_;
};

TEST_F(SessionPollTest, NotEnrolledIsNotPairedWithoutARequest) {
  auto poll = make_poll();
  auto r = round(poll);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), AgentError::Kind::NotPaired);
  EXPECT_EQ(poll_requests(), 0u);
}

TEST_F(SessionPollTest, APendingSessionIsStartedWithThePollsSettings) {
  enrol();
  quorin::testing::LogCapture logs;
  // An answer without a session is an ordinary round: it succeeds and starts nothing.
  backend_->override_answer("/api/agent/sessions/poll", 200, R"({"success":true,"data":{}})", 1);
  auto poll = make_poll();
  ASSERT_TRUE(round(poll).ok());
  EXPECT_TRUE(started_.params.empty());

  backend_->override_answer("/api/agent/sessions/poll", 200, kPending);
  ASSERT_TRUE(round(poll).ok());
  ASSERT_EQ(started_count(1), 1u);
  const SessionParams& p = started_.params[0];
  EXPECT_EQ(p.session_id, "p-1");
  EXPECT_EQ(p.signaling_url,
            "wss://127.0.0.1:" + std::to_string(backend_->https_port()) + "/room/7");
  EXPECT_EQ(p.connect_token, std::optional<std::string>("ct-9"));
  EXPECT_EQ(p.device_jwt, "");
  EXPECT_EQ(std::tie(p.bitrate_kbps, p.fps, p.width, p.height),
            std::make_tuple(2000u, 30u, 1280u, 720u));
  ASSERT_EQ(p.ice_servers.size(), 1u);
  EXPECT_EQ(p.ice_servers[0].urls, std::vector<std::string>{"stun:stun.example:3478"});
  EXPECT_FALSE(p.ice_servers[0].username.has_value());
  EXPECT_EQ(logs.count({"INFO", "quorin_agent::session_poll",
                        "session discovered via poll; joining signaling room", "session_id=\"p-1\"",
                        "session_type=\"support\""}),
            1u);
  // The latest request, as the round without a session has sent one too.
  const auto request = backend_->requests("/api/agent/sessions/poll").back();
  const json::Value* body = request.find("body");
  ASSERT_NE(body, nullptr);
  // The body may be recorded as a string or as a JSON value; either way its text is compared.
  const std::string text = body->is_string() ? body->as_string() : json::to_string(*body);
  EXPECT_TRUE(text.starts_with(R"({"deviceId":")")) << text;

  // The session ended at once; the same session within 10 s is not started again.
  for (int i = 0; i < 100 && !std::holds_alternative<status::Idle>(manager_->status()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // The manager is idle by now, so a running session cannot be what keeps this round from starting
  // one; the repeat guard is.
  ASSERT_TRUE(round(poll).ok());
  // Gives a session started by mistake time to be recorded: started_count(1) returns at once
  // because the first is already there.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(started_count(1), 1u);
  // With the second timing at zero the guard lets the same session through, and the count goes
  // from one to two.
  auto eager = make_poll(PollTimings{30s, 0s});
  ASSERT_TRUE(round(eager).ok());
  EXPECT_EQ(started_count(2), 2u);
}

TEST_F(SessionPollTest, NoRequestWhileASessionRuns) {
  enrol();
  // A session that stays Connecting until stopped.
  SessionManager busy =
      SessionManager::create(rt_->executor(), [](SessionTaskArgs a) -> Task<SessionEnd> {
        return [](SessionTaskArgs a) -> Task<SessionEnd> {
          (void)co_await a.stop.receive();
          co_return SessionEnd::local_stop();
        }(std::move(a));
      });
  SessionParams p;
  p.session_id = "manual";
  // Started at the manager directly, so the poll finds a session it did not start itself.
  ASSERT_TRUE(rt_->block_on(busy.start(p)).ok());
  SessionPoll poll(busy, load_api_config(), platform::open_key_store());
  ASSERT_TRUE(round(poll).ok());
  // The device is enrolled, so only the running session explains why no request was sent; the
  // round still counts as a success.
  EXPECT_EQ(poll_requests(), 0u);
  // TearDown stops only the fixture's own manager, so this one has to be stopped here, while the
  // runtime is up.
  rt_->block_on(busy.stop());
}

TEST_F(SessionPollTest, AFailedSessionIsEndedAndThePollGoesOn) {
  enrol();
  quorin::testing::LogCapture logs;
  started_.fail_sessions = true;
  backend_->override_answer("/api/agent/sessions/poll", 200, kPending);
  // The backend offers the same session in both rounds, so the guard must be zero, or the second
  // start would be held back as a repeat.
  auto poll = make_poll(PollTimings{30s, 0s});
  ASSERT_TRUE(round(poll).ok());
  // The failure reaches the status only after the task has ended; a round before that would meet a
  // running session and not the failed one.
  for (int i = 0; i < 100 && !std::holds_alternative<status::Error>(manager_->status()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::holds_alternative<status::Error>(manager_->status()));
  // Lets the second session end in the ordinary way, so that the one failure logged below is the
  // first session's.
  started_.fail_sessions = false;
  ASSERT_TRUE(round(poll).ok());  // ends the failed session, polls, starts again
  EXPECT_EQ(started_count(2), 2u);
  EXPECT_EQ(logs.count({"WARN", "previous session failed; ending it before polling again",
                        "error=internal: boom"}),
            1u);
}

TEST_F(SessionPollTest, UnreadableAnswersAreJsonErrors) {
  enrol();
  // The session is complete but for a null token. A start record may have that, yet here the round
  // must fail with a Json error and start nothing.
  backend_->override_answer(
      "/api/agent/sessions/poll", 200,
      R"({"success":true,"data":{"session":{"sessionId":"p","sessionType":"t","status":"s","signalingUrl":"u","connectToken":null,"iceServers":[]}}})");
  auto poll = make_poll();
  auto r = round(poll);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), AgentError::Kind::Json);
  EXPECT_TRUE(started_.params.empty());
}

}  // namespace
}  // namespace quorin::session
