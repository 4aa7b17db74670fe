// The background loops on a real session manager with short periods: the
// adapter holding a viewer's profile on the default sample and leaving it on
// congestion, the start guard, and the stop sequence ending and restarting them.
#include "session/background_loops.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "session/manager.hpp"
#include "session/scripted_runner.hpp"
#include "support/log_capture.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;

// A statistics source that yields one fixed sample.
class FixedSource final : public StatsSource {
 public:
  explicit FixedSource(TransportStats stats) : stats_(stats) {}
  Task<std::optional<TransportStats>> sample() override { co_return stats_; }

 private:
  TransportStats stats_;
};

class BackgroundLoopsTest : public ::testing::Test {
 protected:
  quorin::testing::LogCapture logs_;
  Runtime rt_;
  testing::ScriptedRunner runner_{rt_.executor()};
  SessionManager manager_ = SessionManager::create(rt_.executor(), runner_.runner());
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

TEST_F(BackgroundLoopsTest, StartsOnceAndTheAdapterHoldsAViewersProfileUntilTheLinkCongests) {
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
  ASSERT_TRUE(eventually([&] { return runner_.link() != nullptr; }));
  ProfileCell* cell = &runner_.link()->cells().profile;
  cell->store(QualityProfile::High);  // as a quality-change message would
  // The default sample gives no reason to leave it: many ticks pass, HIGH stays.
  const auto observed = [&] {
    return logs_.count({"TRACE", "auto-bwe stats observed (no profile change)"});
  };
  const std::size_t before = observed();
  EXPECT_TRUE(eventually([&] { return observed() >= before + 10; }));
  EXPECT_EQ(cell->load(), 1);
  EXPECT_EQ(logs_.count({"INFO", "AUTO BWE adapter requests profile change"}), 0u);

  // Congestion on the link is a reason.
  runner_.link()->set_stats_source(
      std::make_shared<FixedSource>(TransportStats{900'000, 20.0F, 0.0F, true}));
  EXPECT_TRUE(eventually([&] { return cell->load() == 3; }));  // LOW
  // The cell changes before the change is logged: wait for the lines too.
  EXPECT_TRUE(eventually([&] {
    return logs_.count({"INFO", "AUTO BWE adapter requests profile change", "target=LOW",
                        "bwe_bps=900000", "rtt_ms=20"}) >= 1u;
  }));
  EXPECT_TRUE(eventually([&] {
    return logs_.count({"INFO", "quality change requested", "profile=LOW"}) >= 1u;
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
  EXPECT_EQ(manager_.background_task_count(), 2u);
  // Restarted with the same periods: the watchdog still ticks every 20 ms.
  const auto ticks = [&] {
    return logs_.count({"TRACE", "signaling reconnect watchdog tick (no active client)"});
  };
  const std::size_t before = ticks();
  EXPECT_TRUE(eventually([&] { return ticks() >= before + 5; }));
}

}  // namespace
}  // namespace quorin::session
