// A session whose teardown hangs (a capture join that never returns, held by
// the session task's test seam) still ends the viewer's control at once: the
// stop releases the key and the button the viewer holds and injects nothing
// the viewer sends after it, while the session is ending and after the
// controller has left it behind.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include "core/cancellation.hpp"
#include "scripted_session.hpp"
#include "support/load_timeout.hpp"
#include "x11_test_client.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;
using media::testing::SendCommand;
using media::testing::Viewer;
using quorin::testing::RecordedEvent;
using Clock = std::chrono::steady_clock;

std::string mouse(double x, double y, const char* action, int button) {
  return fmt::format(R"({{"kind":"mouse","x":{:.3f},"y":{:.3f},"action":"{}","button":{}}})", x, y,
                     action, button);
}
std::string key(const char* code, const char* action) {
  return fmt::format(R"({{"kind":"key","code":"{}","action":"{}"}})", code, action);
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

bool is_down(unsigned keycode) {
  const auto down = quorin::testing::keys_down();
  return std::find(down.begin(), down.end(), keycode) != down.end();
}

long long ms(Clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

class StuckTeardownTest : public testing::ScriptedSessionTest {
 protected:
  // The runner (and with it its share of the hold) goes with the manager,
  // before the runtime.
  SessionRunner runner() override {
    hold_ = std::make_shared<CancellationSignal>(rt_->executor());
    return session_task_with_hold([hold = hold_, held = held_]() -> Task<void> {
      *held = true;
      co_await hold->wait();
    });
  }
  void TearDown() override {
    if (hold_) hold_->cancel();  // the left-behind task ends now
    hold_.reset();
    ScriptedSessionTest::TearDown();
  }

  std::shared_ptr<CancellationSignal> hold_;
  std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(false);
};

// Every event the window has recorded, after waiting `settle` for more.
std::vector<RecordedEvent> recorded(quorin::testing::EventWindow& window,
                                    std::chrono::milliseconds settle) {
  return window.events(std::numeric_limits<std::size_t>::max(), settle);
}
bool has(const std::vector<RecordedEvent>& events, RecordedEvent::Type type, unsigned detail) {
  return std::any_of(events.begin(), events.end(),
                     [&](const RecordedEvent& e) { return e.type == type && e.detail == detail; });
}

TEST_F(StuckTeardownTest, TheLeftBehindSessionHasItsInputClosed) {
  ASSERT_TRUE(xvfb_->paint_pattern());
  auto window = quorin::testing::EventWindow::open();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(start_session(room_session("stuck-1")));
  Viewer* viewer = offering_viewer("stuck-1", {"--frames", "10", "--deadline", "60"});
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->next({"frames"}, 70s)) << viewer->stderr_text();

  // The viewer holds the right button (X button 3) and the Q key.
  const auto keys_before = quorin::testing::keys_down();
  ASSERT_TRUE(viewer->command(SendCommand{"send", "input", mouse(0.5, 0.5, "down", 2)}));
  ASSERT_TRUE(viewer->command(SendCommand{"send", "input", key("KeyQ", "down")}));
  std::optional<unsigned> q;
  ASSERT_TRUE(wait_until(
      [&] {
        for (unsigned code : quorin::testing::keys_down()) {
          if (std::find(keys_before.begin(), keys_before.end(), code) == keys_before.end())
            q = code;
        }
        return q && has(recorded(*window, 0ms), RecordedEvent::Type::ButtonDown, 3);
      },
      10s))
      << "the viewer's key or button never went down";
  const std::size_t before_stop = recorded(*window, 200ms).size();

  // The stop at the computer: the teardown hangs at the capture join.
  const auto stopped_at = Clock::now();
  std::thread stopper([&] { rt_->block_on(manager_->stop()); });
  const auto release_limit = quorin::testing::load_scaled(1s);
  const bool released = wait_until(
      [&] { return !is_down(*q) && has(recorded(*window, 0ms), RecordedEvent::Type::ButtonUp, 3); },
      release_limit);
  const auto took = Clock::now() - stopped_at;
  std::printf("stuck teardown: the viewer's key and button were up %lld ms after the stop\n",
              ms(took));
  EXPECT_TRUE(released) << "the key or the button was still held after " << release_limit.count()
                        << " ms";
  ASSERT_TRUE(wait_until([&] { return held_->load(); }, 10s))
      << "the teardown never reached the hold";
  EXPECT_TRUE(std::holds_alternative<status::Disconnecting>(manager_->status()))
      << status_json(manager_->status());

  // What the viewer sends while the session is ending is not injected.
  ASSERT_TRUE(viewer->command(SendCommand{"send", "input", mouse(0.25, 0.25, "down", 0)}));
  ASSERT_TRUE(viewer->command(SendCommand{"send", "input", mouse(0.25, 0.25, "up", 0)}));
  ASSERT_TRUE(viewer->command(SendCommand{"send", "input", key("KeyW", "down")}));

  // The controller leaves the session behind; still nothing is injected.
  stopper.join();
  std::printf("stuck teardown: left behind %lld ms after the stop\n",
              ms(Clock::now() - stopped_at));
  EXPECT_GE(Clock::now() - stopped_at, kEndLimit - 1s);
  EXPECT_EQ(status_json(manager_->status()), R"({"kind":"idle"})");
  const auto end = manager_->snapshot().last_end;
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind(), EndKind::LeftBehind);
  EXPECT_EQ(end->cause(), EndKind::LocalStop);
  EXPECT_EQ(logs_.count({"WARN", "session left behind; it did not end in time"}), 1u);
  EXPECT_EQ(logs_.count({"session event loop ended", "session_id=\"stuck-1\""}), 1u);
  ASSERT_TRUE(viewer->command(SendCommand{"send", "input", mouse(0.75, 0.75, "down", 0)}));
  ASSERT_TRUE(viewer->command(SendCommand{"send", "input", key("KeyE", "down")}));
  const auto all = recorded(*window, 2s);
  for (std::size_t i = before_stop; i < all.size(); ++i) {
    EXPECT_TRUE(all[i].type == RecordedEvent::Type::ButtonUp ||
                all[i].type == RecordedEvent::Type::KeyUp)
        << "a press reached the screen after the stop: event " << i << " detail " << all[i].detail;
  }
  EXPECT_EQ(quorin::testing::keys_down(), keys_before);
}

}  // namespace
}  // namespace quorin::session
