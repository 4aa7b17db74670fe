// The session manager's rules: start only from Idle, the refusal text, the stop
// sequence from every status, quality and WSS-fallback switches. The session
// body is a scripted runner here; the real one is exercised end to end.
#include "session/manager.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;

// What the scripted session body saw and did.
struct RunnerLog {
  std::atomic<int> started{0};
  std::atomic<bool> saw_capture_stop{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> fail_at_once{false};
};

SessionRunner scripted_runner(RunnerLog& log) {
  return [&log](SessionTaskArgs a) -> Task<void> {
    return [](SessionTaskArgs a, RunnerLog& log) -> Task<void> {
      ++log.started;
      auto& cell = *a.handles.state;
      if (log.fail_at_once) {
        std::lock_guard lock(cell.mutex);
        cell.state.status = status::Error{"internal: signaling error AuthFailed: bad \"token\""};
        cell.state.task_handle.reset();
        cell.state.stop_sender.reset();
        cell.state.capture_stop.reset();
        cell.state.profile_cell.reset();
        log.ended = true;
        co_return;
      }
      (void)co_await a.stop.receive();  // a value or a dropped sender: both end the session
      log.saw_capture_stop = a.capture_stop->load();
      {
        std::lock_guard lock(cell.mutex);
        cell.state.status = status::Idle{};
        cell.state.task_handle.reset();
      }
      log.ended = true;
    }(std::move(a), log);
  };
}

SessionParams params(std::string id) {
  SessionParams p;
  p.session_id = std::move(id);
  p.signaling_url = "wss://sig.example/ws";
  p.fps = 30;
  return p;
}

class SessionManagerTest : public ::testing::Test {
 protected:
  Runtime rt_;
  RunnerLog runner_;
  SessionManager manager_ = SessionManager::create(rt_.executor(), scripted_runner(runner_));

  Result<StartedSession> start(std::string id) { return rt_.block_on(manager_.start(params(id))); }
  void stop() { rt_.block_on(manager_.stop()); }
  SessionState& state() { return manager_.handles().state->state; }
};

TEST_F(SessionManagerTest, AFreshManagerIsIdle) {
  EXPECT_EQ(status_json(manager_.status()), R"({"kind":"idle"})");
  EXPECT_EQ(state().ice.threshold, 3u);
  EXPECT_EQ(state().ice.grace, 30s);
}

TEST_F(SessionManagerTest, StartFromIdleSpawnsOneSessionAndRefusesASecond) {
  auto started = start("s-1");
  ASSERT_TRUE(started.ok()) << started.error().display();
  EXPECT_EQ(started->session_id, "s-1");
  EXPECT_EQ(status_json(started->state), R"({"kind":"connecting","session_id":"s-1"})");
  EXPECT_EQ(status_json(manager_.status()), R"({"kind":"connecting","session_id":"s-1"})");
  ASSERT_TRUE(state().profile_cell);
  EXPECT_EQ(state().profile_cell->load(), 2);  // BALANCED
  ASSERT_TRUE(state().capture_stop);
  EXPECT_FALSE(state().capture_stop->load());

  auto again = start("s-2");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(),
            R"(internal: session already in state Connecting { session_id: "s-1" })");
  for (int i = 0; i < 50 && runner_.started < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runner_.started.load(), 1);
  stop();
}

TEST_F(SessionManagerTest, StopEndsTheSessionAndWaitsForIt) {
  ASSERT_TRUE(start("s-1").ok());
  stop();
  EXPECT_TRUE(runner_.ended.load());             // waited for, not only signalled
  EXPECT_TRUE(runner_.saw_capture_stop.load());  // the capture loop was told first
  EXPECT_EQ(status_json(manager_.status()), R"({"kind":"idle"})");
  EXPECT_FALSE(state().task_handle.has_value());
  EXPECT_FALSE(state().profile_cell);
  stop();  // a second stop changes nothing
  EXPECT_EQ(status_json(manager_.status()), R"({"kind":"idle"})");
}

TEST_F(SessionManagerTest, AFailedSessionBlocksStartsUntilStopped) {
  runner_.fail_at_once = true;
  ASSERT_TRUE(start("s-1").ok());
  for (int i = 0; i < 100 && !runner_.ended; ++i) std::this_thread::sleep_for(10ms);
  auto refused = start("s-2");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error().display(),
      R"(internal: session already in state Error { message: "internal: signaling error AuthFailed: bad \"token\"" })");
  state().ice.count = 2;
  state().transport_mode = TransportMode::WssFallback;
  stop();
  EXPECT_EQ(status_json(manager_.status()), R"({"kind":"idle"})");
  EXPECT_EQ(state().ice.count, 0u);
  EXPECT_EQ(state().transport_mode, TransportMode::P2p);
  runner_.fail_at_once = false;
  EXPECT_TRUE(start("s-3").ok());
  stop();
}

TEST_F(SessionManagerTest, StopWhileIdleStillEndsTheBackgroundLoops) {
  CancellationSignal cancel(rt_.executor());
  std::atomic<bool> loop_ended{false};
  auto loop = spawn_joinable(
      rt_.executor(), [](CancellationSignal c, std::atomic<bool>& ended) -> Task<void> {
        co_await c.wait();
        co_await sleep_for(20ms);  // the stop waits for the loop's end, not only the signal
        ended = true;
      }(cancel, loop_ended));
  {
    std::lock_guard lock(manager_.handles().state->mutex);
    state().background_cancel = cancel;
    state().background_tasks.push_back(loop);
    state().ice.count = 1;
  }
  stop();
  EXPECT_TRUE(loop_ended.load());
  EXPECT_TRUE(cancel.is_cancelled());
  // The loops that ran before the stop run again afterwards, with a new signal.
  EXPECT_EQ(state().background_tasks.size(), 2u);
  ASSERT_TRUE(state().background_cancel.has_value());
  EXPECT_FALSE(state().background_cancel->is_cancelled());
  EXPECT_EQ(state().ice.count, 1u);  // an Idle stop leaves the session fields alone
}

TEST_F(SessionManagerTest, QualityAndTransportSwitches) {
  quorin::testing::LogCapture logs;
  manager_.change_quality(QualityProfile::Low);
  EXPECT_EQ(logs.count({"DEBUG", "change_quality with no active session; ignored"}), 1u);
  ASSERT_TRUE(start("s-1").ok());
  manager_.change_quality(QualityProfile::Low);
  EXPECT_EQ(state().profile_cell->load(), 3);
  EXPECT_EQ(logs.count({"INFO", "quality change requested", "profile=LOW"}), 1u);

  state().ice.count = 2;
  manager_.switch_to_wss();
  manager_.switch_to_wss();
  EXPECT_EQ(state().transport_mode, TransportMode::WssFallback);
  EXPECT_EQ(state().ice.count, 0u);
  EXPECT_EQ(logs.count({"INFO", "session transport switched to WSS fallback (ICE failed)",
                        "previous=P2p"}),
            1u);
  EXPECT_EQ(logs.count({"DEBUG", "switch_to_wss called while already in WSS mode; no-op"}), 1u);
  stop();
}

}  // namespace
}  // namespace quorin::session
