// The X11 capturer against a private Xvfb: the pixels that were painted come
// back, in BGRA with the server's stride, for each monitor.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/runtime.hpp"
#include "platform/capture.hpp"
#include "platform/monitors.hpp"
#include "support/load_timeout.hpp"
#include "support/xvfb.hpp"

namespace quorin::platform {
namespace {

using testing::Xvfb;

// The fourth byte is kept apart, so that colours can be compared without regard to what the server
// leaves in it.
struct Pixel {
  std::uint32_t rgb;
  std::uint8_t fourth;
};

Pixel pixel_at(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
  // Rows are stepped by the stride, not by width x 4, since a row may be padded. With a stride of
  // 5120, pixel (1279, 719) lies at 719 x 5120 + 5116 = 3,686,396, the last four bytes of the
  // frame. Widening to size_t keeps the products out of 32-bit arithmetic.
  const std::uint8_t* p = f.bytes().data() + std::size_t{y} * f.stride + std::size_t{x} * 4;
  // The bytes lie as blue, green, red: 56 34 12 in memory becomes 0x123456.
  return {(std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0], p[3]};
}

// Counts the pixels of `frame` that differ from the painted screen at offset (ox, oy).
std::size_t mismatches(const CapturedFrame& frame, const Xvfb& x, std::uint32_t ox,
                       std::uint32_t oy) {
  // A frame without pixels also gives 0, so a result of 0 says nothing about the size; tests that
  // depend on the size check it separately.
  std::size_t bad = 0;
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    for (std::uint32_t col = 0; col < frame.width; ++col) {
      if (pixel_at(frame, col, y).rgb != x.painted_rgb(ox + col, oy + y)) ++bad;
    }
  }
  return bad;
}

// The helpers turn the capturer's coroutines into blocking calls, so each test reads as a plain
// sequence of steps.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { start_server({}); }

  // Fixtures for other screens override SetUp and pass their own options here. The display is
  // exported before the capturer is made, so the capturer finds this server and not one from the
  // surrounding session.
  void start_server(const Xvfb::Options& options) {
    x_ = Xvfb::start(options);
    ASSERT_TRUE(x_) << Xvfb::last_error();
    x_->export_display();
    auto made = make_screen_capturer();
    ASSERT_TRUE(made.ok());
    capturer_ = std::move(*made);
  }

  template <class T>
  T run(Task<T> task) {
    return rt_.block_on(std::move(task));
  }
  AgentResult<void> start(std::uint64_t index) {
    // The 1280x720 asked for does not set the frame's size: on the 1920x1080 monitors below the
    // same call yields frames of 1920x1080.
    return run(capturer_->start(CaptureConfig{index, 1280, 720, 30}));
  }
  bool wait_for_change(std::chrono::milliseconds limit) {
    return run(capturer_->wait_for_change(limit));
  }
  // The result is wrapped in an optional, which can be empty, and unwrapped at the end; it is set
  // whenever the coroutine returns. The capturer goes in as a parameter so that the pointer is
  // kept in the coroutine's own frame.
  Result<CapturedFrame, CaptureError> grab() {
    // block_on needs a default-constructible result.
    auto frame = rt_.block_on(
        [](ScreenCapturer* c) -> Task<std::optional<Result<CapturedFrame, CaptureError>>> {
          co_return co_await c->next_frame();
        }(capturer_.get()));
    return std::move(*frame);
  }

  // Members are destroyed in reverse order: first the capturer, then the server it is connected
  // to, and the runtime last.
  Runtime rt_{2, 2};
  std::unique_ptr<Xvfb> x_;
  std::unique_ptr<ScreenCapturer> capturer_;
};

TEST_F(CaptureTest, ReturnsEveryPaintedPixelInBgraWithTheServersStride) {
  ASSERT_TRUE(x_->paint_pattern());
  ASSERT_TRUE(start(0).ok());
  auto frame = grab();
  ASSERT_TRUE(frame.ok()) << frame.error().error.display();
  EXPECT_EQ(frame->width, 1280u);
  EXPECT_EQ(frame->height, 720u);
  // At least, not equal: the server may pad its rows. The byte count in the next check includes
  // such padding.
  EXPECT_GE(frame->stride, 1280u * 4);
  EXPECT_EQ(frame->bytes().size(), std::size_t{frame->stride} * frame->height);
  EXPECT_EQ(mismatches(*frame, *x_, 0, 0), 0u);
}

TEST_F(CaptureTest, EachGrabShowsTheScreenAsItIsNow) {
  ASSERT_TRUE(start(0).ok());
  // The pure colours show a swapped channel, and 0x123456 has three different bytes, so a wrong
  // order cannot cancel out. The first and last pixel are read to show that the fill reached the
  // whole frame.
  for (const std::uint32_t colour : {0xff0000u, 0x00ff00u, 0x0000ffu, 0x123456u}) {
    ASSERT_TRUE(x_->fill(0, 0, x_->width(), x_->height(), colour));
    auto frame = grab();
    ASSERT_TRUE(frame.ok()) << frame.error().error.display();
    EXPECT_EQ(pixel_at(*frame, 0, 0).rgb, colour);
    EXPECT_EQ(pixel_at(*frame, 1279, 719).rgb, colour);
  }
}

TEST_F(CaptureTest, NextFrameWithoutStartOpensMonitorZeroAndStampsZero) {
  ASSERT_TRUE(x_->paint_pattern());
  // SetUp only creates the capturer; with no start() before it, this call opens the monitor itself
  // and has no instant to count from.
  auto frame = grab();
  ASSERT_TRUE(frame.ok()) << frame.error().error.display();
  EXPECT_EQ(frame->timestamp_us, 0u);
  EXPECT_EQ(frame->width, 1280u);
  EXPECT_EQ(mismatches(*frame, *x_, 0, 0), 0u);
}

TEST_F(CaptureTest, TimestampsCountFromStartAndRestartAfterStopAndStart) {
  using Clock = std::chrono::steady_clock;
  auto micros = [](Clock::duration d) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  };
  // Read before start(), so the capturer's own start is never earlier. The time measured from here
  // is thus an upper bound for the stamp, while the 120 ms sleep after start() gives the lower
  // one.
  const auto first_start = Clock::now();
  ASSERT_TRUE(start(0).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  auto late = grab();
  ASSERT_TRUE(late.ok());
  EXPECT_GE(late->timestamp_us, 120'000u);
  EXPECT_LE(late->timestamp_us, micros(Clock::now() - first_start));
  auto later = grab();
  ASSERT_TRUE(later.ok());
  EXPECT_GT(later->timestamp_us, late->timestamp_us);

  ASSERT_TRUE(run(capturer_->stop()).ok());
  const auto restart = Clock::now();
  ASSERT_TRUE(start(0).ok());
  auto fresh = grab();
  ASSERT_TRUE(fresh.ok());
  // Had the count gone on from the first start, the stamp would include the 120 ms slept above and
  // exceed the short time since the restart.
  EXPECT_LE(fresh->timestamp_us, micros(Clock::now() - restart));
}

TEST_F(CaptureTest, StopTwiceAndStopBeforeStartSucceed) {
  // Nothing has been opened at this point, and stop() still has to report success.
  EXPECT_TRUE(run(capturer_->stop()).ok());
  ASSERT_TRUE(start(0).ok());
  EXPECT_TRUE(run(capturer_->stop()).ok());
  EXPECT_TRUE(run(capturer_->stop()).ok());
  // After stop, the next grab re-opens the monitor but has no start instant.
  auto frame = grab();
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->timestamp_us, 0u);
}

TEST_F(CaptureTest, StartOnAMissingMonitorFailsAndKeepsTheOpenOne) {
  ASSERT_TRUE(x_->paint_pattern());
  ASSERT_TRUE(start(0).ok());
  // The single monitor has index 0. The message names both the index and the number of monitors,
  // and the test pins its exact text.
  auto bad = start(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), AgentError::Kind::Internal);
  EXPECT_EQ(bad.error().display(), "internal: no monitor with index 3 (the display has 1)");
  auto frame = grab();
  ASSERT_TRUE(frame.ok()) << frame.error().error.display();
  EXPECT_EQ(mismatches(*frame, *x_, 0, 0), 0u);
}

TEST_F(CaptureTest, LostDisplayIsReportedAsLostThenReopenedOnTheNextCall) {
  ASSERT_TRUE(start(0).ok());
  // One good grab first, so that the capturer holds an open connection when the server is killed.
  ASSERT_TRUE(grab().ok());
  x_->kill_server();

  auto lost = grab();
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().kind, CaptureErrorKind::Lost);
  // Temporary tells the caller to try again, in contrast to Failed below.
  EXPECT_TRUE(lost.error().temporary());
  EXPECT_NE(lost.error().error.display().find("reinit needed"), std::string::npos)
      << lost.error().error.display();

  // No server at all: the re-open fails for good, without ending the process.
  // (A display number far above those -displayfd hands to parallel tests.)
  ::setenv("DISPLAY", ":59996", 1);
  // The capturer gave up its connection with the error above, so this call opens a new one and
  // reads the DISPLAY just set.
  auto gone = grab();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind, CaptureErrorKind::Failed);
  EXPECT_NE(gone.error().error.display().find("cannot open X display"), std::string::npos)
      << gone.error().error.display();

  // A display is back: the next call opens it and delivers its picture.
  x_.reset();
  x_ = Xvfb::start();
  ASSERT_TRUE(x_) << Xvfb::last_error();
  // Replaces the unreachable display number set above; the same capturer then recovers without
  // another start().
  x_->export_display();
  ASSERT_TRUE(x_->paint_pattern());
  auto back = grab();
  ASSERT_TRUE(back.ok()) << back.error().error.display();
  EXPECT_EQ(mismatches(*back, *x_, 0, 0), 0u);
}

TEST_F(CaptureTest, WorksWithoutMitShmThroughPlainGetImage) {
  // The capturer is dropped before the server it belongs to, then both are made anew by
  // start_server().
  capturer_.reset();
  x_.reset();
  Xvfb::Options options;
  // Xvfb is told to leave out the shared-memory extension, so the picture has to come over the
  // connection itself.
  options.extra_args = {"-extension", "MIT-SHM"};
  start_server(options);
  ASSERT_TRUE(x_->paint_pattern());
  ASSERT_TRUE(start(0).ok());
  auto frame = grab();
  ASSERT_TRUE(frame.ok()) << frame.error().error.display();
  EXPECT_EQ(mismatches(*frame, *x_, 0, 0), 0u);
}

// A screen whose resolution the person at the computer changes (RandR), down
// and up again; it starts at the largest size, which Xvfb cannot grow past.
class ResizedScreenCaptureTest : public CaptureTest {
 protected:
  void SetUp() override { start_server({.width = 1920, .height = 1080}); }
};

// Each change is reported once, as a changed display (no failure), and the
// frames after it have the new size and every painted pixel: a screen that
// grows as well as one that shrinks.
TEST_F(ResizedScreenCaptureTest, FollowsTheScreenAsItShrinksAndGrows) {
  using Clock = std::chrono::steady_clock;
  ASSERT_TRUE(x_->paint_pattern());
  ASSERT_TRUE(start(0).ok());
  auto first = grab();
  ASSERT_TRUE(first.ok()) << first.error().error.display();
  ASSERT_EQ(first->width, 1920u);
  // From 1920x1080 the list shrinks, grows twice, shrinks twice and ends with the largest jump,
  // from 800x600 to the full size.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1280, 720}, {1600, 900}, {1920, 1080},
                                                           {1366, 768}, {800, 600},  {1920, 1080}};
  for (const auto& [width, height] : sizes) {
    std::string out;
    ASSERT_TRUE(x_->set_screen_size(width, height, &out)) << out;
    // Painted again after each change, so that the area a larger screen gains holds known pixels
    // too.
    ASSERT_TRUE(x_->paint_pattern());
    const auto changed_at = Clock::now();
    // Read after the resize but before the first grab, so the one further change expected below is
    // the one noticed while grabbing.
    const std::uint64_t counted = layout_changes_seen();
    int changes = 0;
    std::optional<CapturedFrame> resized;
    // A grab can end in three ways here: an error, which must be Changed and is counted; a frame
    // still in the old size, which is ignored; or the first frame in the new size, which ends the
    // loop.
    while (!resized && Clock::now() - changed_at < testing::load_scaled(std::chrono::seconds(5))) {
      auto frame = grab();
      if (!frame.ok()) {
        EXPECT_EQ(frame.error().kind, CaptureErrorKind::Changed) << frame.error().error.display();
        EXPECT_NE(frame.error().error.display().find("reinit needed"), std::string::npos);
        ++changes;
      } else if (frame->width == width && frame->height == height) {
        resized = std::move(*frame);
      }
    }
    ASSERT_TRUE(resized) << "no " << width << "x" << height << " frame";
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - changed_at);
    std::printf("%ux%u: the first frame of the new size %lld ms after the change\n", width, height,
                static_cast<long long>(took.count()));
    // Exactly one: more would mean that the capturer reported the same change again after
    // reopening, none that the size changed without notice.
    EXPECT_EQ(changes, 1) << width << "x" << height;
    EXPECT_EQ(layout_changes_seen(), counted + 1) << "a cached monitor list is known stale";
    EXPECT_EQ(resized->bytes().size(), std::size_t{resized->stride} * height);
    EXPECT_EQ(mismatches(*resized, *x_, 0, 0), 0u) << width << "x" << height;
    // The size the capturer reports must follow the frames and not stay at the one from start().
    const auto size = capturer_->frame_size();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, width);
    EXPECT_EQ(size->height, height);
  }
}

// A screen that shrinks draws nothing: the change itself ends the wait of a
// still screen, long before the next periodic look.
TEST_F(ResizedScreenCaptureTest, AScreenThatShrinksEndsTheWaitOfAStillScreen) {
  ASSERT_TRUE(start(0).ok());
  ASSERT_TRUE(grab().ok());
  // Establishes that nothing else ends the wait; without it, the true result after the resize
  // would prove little.
  EXPECT_FALSE(wait_for_change(std::chrono::milliseconds(200))) << "the screen is still";
  std::string out;
  ASSERT_TRUE(x_->set_screen_size(1280, 720, &out)) << out;
  const auto asked = std::chrono::steady_clock::now();
  // The limit is generous so that a missed event shows as a long wait, which the 500 ms bound
  // below then rejects.
  EXPECT_TRUE(wait_for_change(std::chrono::seconds(5)));
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(waited, testing::load_scaled(std::chrono::milliseconds(500)));
  // The wait only signals that something happened. The next grab reports the change, and the one
  // after it delivers the new size.
  auto changed = grab();
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().kind, CaptureErrorKind::Changed);
  auto frame = grab();
  ASSERT_TRUE(frame.ok()) << frame.error().error.display();
  EXPECT_EQ(frame->width, 1280u);
  EXPECT_EQ(frame->height, 720u);
}

class TwoMonitorCaptureTest : public CaptureTest {
 protected:
  void SetUp() override {
    Xvfb::Options options;
    options.two_monitors = true;
    start_server(options);
  }
};

TEST_F(TwoMonitorCaptureTest, EachMonitorDeliversItsOwnRectangle) {
  ASSERT_TRUE(x_->paint_pattern());
  for (const std::uint32_t index : {0u, 1u}) {
    // Stopping comes first in the first round as well, where nothing has been started; that is
    // allowed.
    ASSERT_TRUE(run(capturer_->stop()).ok());
    ASSERT_TRUE(start(index).ok());
    auto frame = grab();
    ASSERT_TRUE(frame.ok()) << frame.error().error.display();
    EXPECT_EQ(frame->width, 1920u);
    EXPECT_EQ(frame->height, 1080u);
    // The monitors lie side by side, so monitor 1 is compared from x = 1920 of the painted screen.
    EXPECT_EQ(mismatches(*frame, *x_, index * 1920, 0), 0u) << "monitor " << index;
  }
}

TEST_F(TwoMonitorCaptureTest, AMonitorThatChangesSizeIsReopenedWithTheNewSize) {
  ASSERT_TRUE(x_->paint_pattern());
  ASSERT_TRUE(start(1).ok());
  ASSERT_TRUE(grab().ok());
  std::string out;
  ASSERT_EQ(x_->run_tool({"xrandr", "--delmonitor", "B"}, &out), 0) << out;
  // The geometry reads width/mm x height/mm + x + y: 1280x720 pixels placed at (1920, 100). The
  // monitor is deleted and set again under the same name, and the capturer keeps following index
  // 1.
  ASSERT_EQ(
      x_->run_tool({"xrandr", "--setmonitor", "B", "1280/338x720/190+1920+100", "none"}, &out), 0)
      << out;
  // The change is noticed within a second; one grab reports it, the next has the new size.
  bool resized = false;
  // Forty rounds of 50 ms give at least 2 s, twice the second within which the change is noticed.
  // Frames in the old size are passed over until then.
  for (int i = 0; i < 40 && !resized; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto frame = grab();
    if (!frame.ok()) {
      EXPECT_EQ(frame.error().kind, CaptureErrorKind::Changed) << frame.error().error.display();
      continue;
    }
    if (frame->width == 1280) {
      resized = true;
      EXPECT_EQ(frame->height, 720u);
      EXPECT_EQ(mismatches(*frame, *x_, 1920, 100), 0u);
    }
  }
  EXPECT_TRUE(resized);
}

TEST_F(TwoMonitorCaptureTest, AMonitorReachingPastTheScreenIsCutAtTheScreensEdge) {
  ASSERT_TRUE(x_->paint_pattern());
  std::string out;
  ASSERT_EQ(
      x_->run_tool({"xrandr", "--setmonitor", "C", "1000/264x500/132+3500+800", "none"}, &out), 0)
      << out;
  // The added monitor comes after the two existing ones and so has index 2.
  ASSERT_TRUE(start(2).ok());
  auto frame = grab();
  ASSERT_TRUE(frame.ok()) << frame.error().error.display();
  // The screen is 3840x1080, so of the 1000x500 asked for at (3500, 800) there remain 3840 - 3500
  // = 340 columns and 1080 - 800 = 280 rows.
  EXPECT_EQ(frame->width, 340u);
  EXPECT_EQ(frame->height, 280u);
  EXPECT_EQ(mismatches(*frame, *x_, 3500, 800), 0u);
}

}  // namespace
}  // namespace quorin::platform
