// The background loops on a real session manager with short periods: the
// adapter's two-tick rule on the default sample, the start guard, and the
// stop sequence ending and restarting them.
#include "session/background_loops.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;

SessionRunner waiting_runner() {
  return [](SessionTaskArgs a) -> Task<void> {
    return [](SessionTaskArgs a) -> Task<void> {
      (void)co_await a.stop.receive();
      std::lock_guard lock(a.handles.state->mutex);
      a.handles.state->state.status = status::Idle{};
    }(std::move(a));
  };
}

class BackgroundLoopsTest : public ::testing::Test {
 protected:
  quorin::testing::LogCapture logs_;
  Runtime rt_;
  SessionManager manager_ = SessionManager::create(rt_.executor(), waiting_runner());
  const BackgroundPeriods fast_{20ms, 20ms};

  void start_loops() {
    rt_.block_on([](SessionManager m, BackgroundPeriods p) -> Task<void> {
      auto guard = co_await m.lock();
      start_background_loops(m, p);
    }(manager_, fast_));
  }
  template <class Pred>
  bool eventually(Pred pred) {
    for (int i = 0; i < 200; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(BackgroundLoopsTest, StartsOnceAndTheAdapterRestoresBalancedAfterTwoTicks) {
  start_loops();
  start_loops();
  EXPECT_EQ(
      logs_.count({"INFO", "session background loops started (AUTO BWE 5s + signaling reconnect)"}),
      1u);
  EXPECT_EQ(
      logs_.count({"DEBUG", "background loops already running; start_background_loops is a no-op"}),
      1u);

  SessionParams p;
  p.session_id = "s";
  ASSERT_TRUE(rt_.block_on(manager_.start(p)).ok());
  SharedProfileCell cell;
  {
    std::lock_guard lock(manager_.handles().state->mutex);
    cell = manager_.handles().state->state.profile_cell;
  }
  cell->store(QualityProfile::High);                           // as a quality-change message would
  EXPECT_TRUE(eventually([&] { return cell->load() == 2; }));  // back to BALANCED
  // The cell changes before the change is logged: wait for the lines too.
  EXPECT_TRUE(eventually([&] {
    return logs_.count({"INFO", "AUTO BWE adapter requests profile change", "target=BALANCED",
                        "bwe_bps=3000000", "rtt_ms=50"}) >= 1u;
  }));
  EXPECT_TRUE(eventually([&] {
    return logs_.count({"INFO", "quality change requested", "profile=BALANCED"}) >= 1u;
  }));
  EXPECT_TRUE(eventually([&] {
    return logs_.count({"TRACE", "signaling reconnect watchdog tick (no active client)"}) >= 2;
  }));
}

TEST_F(BackgroundLoopsTest, TheStopSequenceEndsTheLoopsAndStartsThemAgain) {
  start_loops();
  rt_.block_on(manager_.stop());
  EXPECT_EQ(logs_.count({"DEBUG", "auto-bwe polling loop cancelled"}), 1u);
  EXPECT_EQ(logs_.count({"DEBUG", "signaling reconnect watchdog cancelled"}), 1u);
  EXPECT_EQ(logs_.count({"INFO", "session background loops started"}), 2u);
  std::lock_guard lock(manager_.handles().state->mutex);
  EXPECT_EQ(manager_.handles().state->state.background_tasks.size(), 2u);
  EXPECT_EQ(manager_.handles().state->state.background_periods.adapter, 20ms);
}

}  // namespace
}  // namespace quorin::session
