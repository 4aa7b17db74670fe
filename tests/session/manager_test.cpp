// The session manager and its controller: start only from Idle with the
// refusal text, the stop sequence from every status, quality and WSS-fallback
// switches, the deadlines of a session's phases, a stuck session left behind,
// and the reports of a finished session, which change nothing. The session
// body is scripted here; the real one runs end to end.
#include "session/manager.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "session/scripted_runner.hpp"
#include "session/session_deadlines.hpp"
#include "support/log_capture.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedRunner;

SessionParams params(std::string id) {
  SessionParams p;
  p.session_id = std::move(id);
  p.signaling_url = "wss://sig.example/ws";
  p.fps = 30;
  return p;
}

class SessionManagerTest : public ::testing::Test {
 protected:
  quorin::testing::LogCapture logs_;
  Runtime rt_;
  ScriptedRunner runner_{rt_.executor()};
  SessionManager manager_ = SessionManager::create(rt_.executor(), runner_.runner());

  void TearDown() override {
    runner_.release();
    stop();
  }
  Result<StartedSession> start(std::string id) { return rt_.block_on(manager_.start(params(id))); }
  void stop() { rt_.block_on(manager_.stop()); }
  SessionSnapshot snapshot() const { return manager_.snapshot(); }
  std::string status() const { return status_json(manager_.status()); }

  // Waits until `pred` holds, at most `limit`; how long it took.
  template <class Pred>
  std::optional<std::chrono::milliseconds> within(std::chrono::milliseconds limit, Pred pred) {
    const auto begin = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begin < limit) {
      if (pred()) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - begin);
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  // The lasted_s of the session's "session ended" line; -1 without one.
  long lasted_s(std::string_view id) {
    const std::regex lasted(R"(lasted_s=(\d+))");
    for (const auto& line : logs_.lines()) {
      std::smatch m;
      if (line.find("session ended") != std::string::npos &&
          line.find("session_id=\"" + std::string(id) + "\"") != std::string::npos &&
          std::regex_search(line, m, lasted)) {
        return std::stol(m[1]);
      }
    }
    return -1;
  }
  void answered_and_connected() {
    auto link = runner_.link();
    link->room_joined();
    link->answered();
    link->peer_connected();
    ASSERT_TRUE(within(2s, [&] { return snapshot().phase == SessionPhase::AwaitingViewer; }));
  }
};

TEST_F(SessionManagerTest, AFreshManagerIsIdle) {
  EXPECT_EQ(status(), R"({"kind":"idle"})");
  EXPECT_EQ(snapshot().ice.threshold, 3u);
  EXPECT_EQ(snapshot().ice.grace, 30s);
  EXPECT_FALSE(snapshot().phase);
}

TEST_F(SessionManagerTest, StartFromIdleSpawnsOneSessionAndRefusesASecond) {
  auto started = start("s-1");
  ASSERT_TRUE(started.ok()) << started.error().display();
  EXPECT_EQ(started->session_id, "s-1");
  EXPECT_EQ(status_json(started->state), R"({"kind":"connecting","session_id":"s-1"})");
  EXPECT_EQ(status(), R"({"kind":"connecting","session_id":"s-1"})");
  EXPECT_EQ(snapshot().profile, 2);  // BALANCED
  EXPECT_EQ(snapshot().phase, SessionPhase::Joining);

  auto again = start("s-2");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(),
            R"(internal: session already in state Connecting { session_id: "s-1" })");
  ASSERT_TRUE(within(1s, [&] { return runner_.started >= 1; }));
  EXPECT_EQ(runner_.started.load(), 1);
  EXPECT_FALSE(runner_.link()->cells().capture_stop.load());
}

TEST_F(SessionManagerTest, AnAnswerMakesItConnectedEachTime) {
  ASSERT_TRUE(start("s-1").ok());
  ASSERT_TRUE(within(1s, [&] { return runner_.link() != nullptr; }));
  auto link = runner_.link();
  link->room_joined();
  link->answered();
  ASSERT_TRUE(within(1s, [&] { return status().starts_with(R"({"kind":"connected")"); }));
  EXPECT_TRUE(link->cells().answer_sent.is_set());
  EXPECT_EQ(snapshot().phase, SessionPhase::AwaitingConnection);
  const std::string first = status();
  std::this_thread::sleep_for(1100ms);
  link->answered();  // a later offer: Connected again with a fresh started_at
  ASSERT_TRUE(within(1s, [&] { return status() != first; })) << first;
  EXPECT_TRUE(status().starts_with(R"({"kind":"connected","session_id":"s-1","started_at":)"));
}

TEST_F(SessionManagerTest, StopEndsTheSessionAndWaitsForIt) {
  ASSERT_TRUE(start("s-1").ok());
  stop();
  EXPECT_TRUE(runner_.ended.load());             // waited for, not only signalled
  EXPECT_TRUE(runner_.saw_capture_stop.load());  // the capture loop was told first
  EXPECT_EQ(status(), R"({"kind":"idle"})");
  EXPECT_FALSE(snapshot().phase);
  EXPECT_FALSE(snapshot().profile);
  ASSERT_TRUE(snapshot().last_end);
  EXPECT_EQ(snapshot().last_end->kind(), EndKind::LocalStop);
  EXPECT_TRUE(runner_.link()->cells().control.is_cut());  // before the status left Connecting
  stop();                                                 // a second stop changes nothing
  EXPECT_EQ(status(), R"({"kind":"idle"})");
}

TEST_F(SessionManagerTest, AFailedSessionBlocksStartsUntilStopped) {
  runner_.fail_at_once = true;
  ASSERT_TRUE(start("s-1").ok());
  ASSERT_TRUE(within(2s, [&] { return status().starts_with(R"({"kind":"error")"); }));
  EXPECT_EQ(logs_.count({"WARN", "session task failed", "signaling error AuthFailed"}), 1u);
  auto refused = start("s-2");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error().display(),
      R"(internal: session already in state Error { message: "internal: signaling error AuthFailed: bad \"token\"" })");
  EXPECT_EQ(snapshot().last_end->kind(), EndKind::Failed);
  // The failed session is over: its ICE failures count for no session.
  rt_.block_on(runner_.link()->record_ice_failure());
  rt_.block_on(runner_.link()->record_ice_failure());
  EXPECT_EQ(snapshot().ice.count, 0u);
  rt_.block_on(manager_.switch_to_wss());
  stop();
  EXPECT_EQ(status(), R"({"kind":"idle"})");
  EXPECT_EQ(snapshot().ice.count, 0u);
  EXPECT_EQ(snapshot().transport_mode, TransportMode::P2p);
  runner_.fail_at_once = false;
  EXPECT_TRUE(start("s-3").ok());
}

TEST_F(SessionManagerTest, AnOrdinaryEndIsIdleAndKeepsTheIceRecord) {
  ASSERT_TRUE(start("s-1").ok());
  ASSERT_TRUE(within(1s, [&] { return runner_.link() != nullptr; }));
  rt_.block_on(runner_.link()->record_ice_failure());
  runner_.bye();
  ASSERT_TRUE(within(2s, [&] { return status() == R"({"kind":"idle"})"; }));
  EXPECT_EQ(snapshot().last_end->kind(), EndKind::ViewerBye);
  EXPECT_EQ(snapshot().ice.count, 1u);  // carried over to the next session
  // Reports of the ended session change nothing.
  runner_.link()->answered();
  runner_.link()->fail(SessionEnd::failed(AgentError::internal("late")));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status(), R"({"kind":"idle"})");
  stop();  // an Idle stop leaves the session fields alone
  EXPECT_EQ(snapshot().ice.count, 1u);
}

TEST_F(SessionManagerTest, StopWhileIdleStillEndsTheBackgroundLoopsAndStartsThemAgain) {
  rt_.block_on([](SessionManager m) -> Task<void> {
    auto guard = co_await m.lock();
    start_background_loops(m, BackgroundPeriods{20ms, 20ms});
  }(manager_));
  auto before = manager_.background_cancel();
  ASSERT_TRUE(before);
  EXPECT_EQ(manager_.background_task_count(), 2u);
  stop();
  EXPECT_TRUE(before->is_cancelled());
  EXPECT_EQ(logs_.count({"DEBUG", "auto-bwe polling loop cancelled"}), 1u);
  EXPECT_EQ(logs_.count({"DEBUG", "signaling reconnect watchdog cancelled"}), 1u);
  EXPECT_EQ(manager_.background_task_count(), 2u);
  auto after = manager_.background_cancel();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->is_cancelled());
}

TEST_F(SessionManagerTest, QualityAndTransportSwitches) {
  rt_.block_on(manager_.change_quality(QualityProfile::Low));
  EXPECT_EQ(logs_.count({"DEBUG", "change_quality with no active session; ignored"}), 1u);
  ASSERT_TRUE(start("s-1").ok());
  rt_.block_on(manager_.change_quality(QualityProfile::Low));
  EXPECT_EQ(snapshot().profile, 3);
  EXPECT_EQ(logs_.count({"INFO", "quality change requested", "profile=LOW"}), 1u);

  ASSERT_TRUE(within(1s, [&] { return runner_.link() != nullptr; }));
  rt_.block_on(runner_.link()->record_ice_failure());
  rt_.block_on(runner_.link()->record_ice_failure());
  rt_.block_on(manager_.switch_to_wss());
  rt_.block_on(manager_.switch_to_wss());
  EXPECT_EQ(snapshot().transport_mode, TransportMode::WssFallback);
  EXPECT_EQ(snapshot().ice.count, 0u);
  EXPECT_EQ(logs_.count({"INFO", "session transport switched to WSS fallback (ICE failed)",
                         "previous=P2p"}),
            1u);
  EXPECT_EQ(logs_.count({"DEBUG", "switch_to_wss called while already in WSS mode; no-op"}), 1u);
}

// The connected viewer's deadline (the shortest of the phases' deadlines)
// stands for them all: passed, it ends the session as an Error; a viewer heard
// in time is kept.
TEST_F(SessionManagerTest, APassedDeadlineEndsTheSessionAsAnErrorAndAHeardViewerIsKept) {
  ASSERT_TRUE(start("heard").ok());
  ASSERT_TRUE(within(1s, [&] { return runner_.link() != nullptr; }));
  answered_and_connected();
  runner_.link()->viewer_heard();
  ASSERT_TRUE(within(1s, [&] { return snapshot().phase == SessionPhase::Live; }));
  std::this_thread::sleep_for(kFirstHeardDeadline + 1s);
  EXPECT_TRUE(status().starts_with(R"({"kind":"connected","session_id":"heard")")) << status();
  stop();
  // When a viewer came and how the session ended, at the default level.
  EXPECT_EQ(logs_.count({"INFO", "viewer connected", "session_id=\"heard\""}), 1u);
  EXPECT_EQ(logs_.count({"INFO", "session ended", "session_id=\"heard\"", "viewer_connected=true",
                         "how=\"stopped\""}),
            1u);
  EXPECT_GE(lasted_s("heard"), 11);

  ASSERT_TRUE(start("silent").ok());
  ASSERT_TRUE(within(1s, [&] { return runner_.link()->session_id() == "silent"; }));
  answered_and_connected();
  const auto took =
      within(kFirstHeardDeadline + 2s, [&] { return status().starts_with(R"({"kind":"error")"); });
  ASSERT_TRUE(took) << status();
  EXPECT_GE(*took, kFirstHeardDeadline - 1s);
  ASSERT_TRUE(snapshot().last_end);
  EXPECT_EQ(snapshot().last_end->kind(), EndKind::Deadline);
  EXPECT_EQ(snapshot().last_end->deadline(), DeadlineName::FirstHeard);
  EXPECT_EQ(status(), R"({"kind":"error","message":")" + snapshot().last_end->how() + R"("})");
  EXPECT_EQ(logs_.count({"WARN", "session deadline passed; ending the session",
                         "session_id=\"silent\"", "phase=awaiting_viewer", "seconds=10"}),
            1u);
  EXPECT_TRUE(runner_.saw_capture_stop.load());
  EXPECT_TRUE(runner_.link()->cells().control.is_cut());
  EXPECT_EQ(logs_.count({"INFO", "session ended", "session_id=\"silent\"", "lasted_s=10",
                         "how=\"" + snapshot().last_end->how() + "\""}),
            1u);
}

// A session whose task never ends (a grab or a teardown that hangs) does not
// hold the computer: a stop gives up on it after kEndLimit, and so does a
// passed deadline.
TEST_F(SessionManagerTest, AStuckSessionIsLeftBehindSoThatTheNextCanStart) {
  runner_.deaf = true;
  ASSERT_TRUE(start("stuck-1").ok());
  const auto begin = std::chrono::steady_clock::now();
  stop();
  const auto stopped = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(stopped, kEndLimit - 1s);
  EXPECT_LT(stopped, kEndLimit + 3s);
  EXPECT_EQ(status(), R"({"kind":"idle"})");
  EXPECT_EQ(logs_.count(
                {"WARN", "session left behind; it did not end in time", "session_id=\"stuck-1\""}),
            1u);
  EXPECT_EQ(snapshot().last_end->kind(), EndKind::LeftBehind);
  EXPECT_EQ(snapshot().last_end->cause(), EndKind::LocalStop);
  EXPECT_TRUE(runner_.link()->cells().control.is_cut());

  ASSERT_TRUE(start("stuck-2").ok());
  ASSERT_TRUE(within(1s, [&] { return runner_.link()->session_id() == "stuck-2"; }));
  answered_and_connected();
  const auto took = within(kFirstHeardDeadline + kEndLimit + 3s,
                           [&] { return status().starts_with(R"({"kind":"error")"); });
  ASSERT_TRUE(took) << status();
  EXPECT_GE(*took, kFirstHeardDeadline + kEndLimit - 2s);
  EXPECT_EQ(snapshot().last_end->kind(), EndKind::LeftBehind);
  EXPECT_EQ(snapshot().last_end->cause(), EndKind::Deadline);
  EXPECT_EQ(status(), R"({"kind":"error","message":")" + snapshot().last_end->how() + R"("})");
  EXPECT_TRUE(runner_.link()->cells().control.is_cut());
  // The task that was left behind ends later; that changes nothing.
  runner_.release();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(status().starts_with(R"({"kind":"error")"));
}

// A session's tasks may report after its end (a loop that had not looked yet,
// a task left behind): none of its reports changes the session that runs now,
// nor what outlives sessions (the ICE-failure book, the transport mode).
TEST_F(SessionManagerTest, EveryReportOfAFinishedSessionChangesNothing) {
  ASSERT_TRUE(start("old").ok());
  ASSERT_TRUE(within(1s, [&] { return runner_.link() != nullptr; }));
  const auto old = runner_.link();
  runner_.bye();
  ASSERT_TRUE(within(2s, [&] { return status() == R"({"kind":"idle"})"; }));
  ASSERT_TRUE(start("new").ok());
  ASSERT_TRUE(within(1s, [&] { return runner_.link()->session_id() == "new"; }));
  struct NoStats : StatsSource {
    Task<std::optional<TransportStats>> sample() override { co_return std::nullopt; }
  };
  const auto stats = std::make_shared<NoStats>();
  struct Report {
    const char* name;
    std::function<void()> send;
  };
  const std::vector<Report> reports = {
      {"room_joined", [&] { old->room_joined(); }},
      {"answered", [&] { old->answered(); }},
      {"peer_connected", [&] { old->peer_connected(); }},
      {"viewer_heard", [&] { old->viewer_heard(); }},
      {"fail", [&] { old->fail(SessionEnd::viewer_lost()); }},
      {"switch_monitor", [&] { old->switch_monitor(1); }},
      {"set_stats_source", [&] { old->set_stats_source(stats); }},
      {"record_ice_failure",
       [&] {
         for (int i = 0; i < 3; ++i) rt_.block_on(old->record_ice_failure());
       }},
  };
  for (const Report& report : reports) {
    SCOPED_TRACE(report.name);
    const SessionSnapshot before = snapshot();
    report.send();
    std::this_thread::sleep_for(100ms);  // the reports are posted to the controller
    const SessionSnapshot after = snapshot();
    EXPECT_EQ(status_json(after.status), R"({"kind":"connecting","session_id":"new"})");
    EXPECT_EQ(after.phase, SessionPhase::Joining);
    EXPECT_EQ(after.monitor, before.monitor);
    EXPECT_EQ(after.ice.count, 0u);
    EXPECT_EQ(after.transport_mode, TransportMode::P2p);
    EXPECT_EQ(after.stats_source, nullptr);
    EXPECT_EQ(after.last_end->kind(), EndKind::ViewerBye);
    EXPECT_FALSE(runner_.link()->cells().failure.is_set());
    EXPECT_FALSE(runner_.link()->cells().control.is_cut());
  }
}

}  // namespace
}  // namespace quorin::session
