// The capture loop over the real X11 capturer and OpenH264 encoder on Xvfb:
// frames follow the screen's changes (XDamage), not a clock. A static screen
// gives its first (key) frame and then nothing, a change is sent without
// waiting for the next tick, and a screen that changes all the time is sent at
// most at the session's frame rate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "media/encoder.hpp"
#include "session/capture_loop.hpp"
#include "support/log_capture.hpp"
#include "support/screen_ticker.hpp"
#include "support/xvfb.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DamageCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = quorin::testing::Xvfb::start({.width = 640, .height = 480});
    ASSERT_TRUE(xvfb_) << quorin::testing::Xvfb::last_error();
    xvfb_->export_display();
    ASSERT_TRUE(xvfb_->fill(0, 0, 640, 480, 0x204080));
  }
  void TearDown() override {
    if (running_) stop();
  }

  void start(std::uint32_t fps) {
    CaptureLoopArgs args;
    auto capturer = platform::make_screen_capturer();
    ASSERT_TRUE(capturer.ok());
    args.capturer = std::move(*capturer);
    auto encoder = media::OpenH264Encoder::create();
    ASSERT_TRUE(encoder.ok());
    args.encoder = std::move(*encoder);
    args.cells = cells_;
    args.write_sample = [this](const media::EncodedFrame&, std::chrono::microseconds) {
      std::lock_guard lock(mutex_);
      written_.push_back(Clock::now());
      return Result<void>{};
    };
    args.width = 640;
    args.height = 480;
    args.fps = fps;
    args.bitrate_kbps = 2000;
    running_ = true;
    spawn(rt_.executor(), [](CaptureLoopArgs a, std::atomic<bool>& done) -> Task<void> {
      co_await capture_loop(std::move(a));
      done = true;
    }(std::move(args), done_));
  }
  void stop() {
    cells_.capture_stop->store(true);
    for (int i = 0; i < 1000 && !done_; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(done_.load());
    running_ = false;
  }
  std::size_t frames() {
    std::lock_guard lock(mutex_);
    return written_.size();
  }
  std::optional<Clock::time_point> frame_after(std::size_t count, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      {
        std::lock_guard lock(mutex_);
        if (written_.size() > count) return written_[count];
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  quorin::testing::LogCapture logs_;
  std::unique_ptr<quorin::testing::Xvfb> xvfb_;
  CaptureCells cells_{std::make_shared<std::atomic<bool>>(false), std::make_shared<ProfileCell>(),
                      std::make_shared<std::atomic<std::uint64_t>>(0)};
  Runtime rt_;
  std::atomic<bool> done_{false};
  bool running_ = false;
  std::mutex mutex_;
  std::vector<Clock::time_point> written_;
};

TEST_F(DamageCaptureTest, AStaticScreenGivesOneFrameAndAChangeIsSentBeforeTheNextTick) {
  // 2 fps: a tick every 500 ms, so a frame that waited for the tick shows.
  start(2);
  ASSERT_TRUE(frame_after(0, 10s)) << "no first frame";
  // Three ticks of a static screen: nothing more to send, and no error.
  std::this_thread::sleep_for(1600ms);
  EXPECT_EQ(frames(), 1u);
  EXPECT_EQ(logs_.count({"capture failed"}), 0u);

  // Each change is drawn just after the previous frame, where a clocked loop
  // would wait almost a whole tick.
  const std::uint32_t colours[] = {0xc02020, 0x20c020, 0x2020c0, 0xe0e0e0};
  for (std::uint32_t colour : colours) {
    const std::size_t before = frames();
    std::this_thread::sleep_for(550ms);  // the tick's rate limit has passed
    const auto drawn = Clock::now();
    ASSERT_TRUE(xvfb_->fill(100, 100, 200, 100, colour));
    auto sent = frame_after(before, 5s);
    ASSERT_TRUE(sent) << "no frame after a change";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(*sent - drawn);
    std::printf("change to frame: %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_LT(took, 250ms);
  }
}

TEST_F(DamageCaptureTest, AScreenThatAlwaysChangesIsSentAtTheFrameRate) {
  auto ticker = quorin::testing::start_screen_ticker(xvfb_->display());
  ASSERT_TRUE(ticker) << "the screen ticker did not start";
  start(10);
  ASSERT_TRUE(frame_after(0, 10s)) << "no first frame";
  const std::size_t first = frames();
  std::this_thread::sleep_for(2s);
  const std::size_t sent = frames() - first;
  // 20 ticks in two seconds; the ticker draws every 15 ms.
  EXPECT_LE(sent, 21u);
  EXPECT_GE(sent, 10u);
}

}  // namespace
}  // namespace quorin::session
