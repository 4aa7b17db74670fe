// The capture loop over the real X11 capturer and OpenH264 encoder on Xvfb:
// frames follow the screen's changes (XDamage), not a clock. A static screen
// gives its first (key) frame and then nothing, a change is sent without
// waiting for the next tick, and a screen that changes all the time is sent at
// most at the session's frame rate. A change whose picture the encoder's rate
// control skipped still reaches the viewer once the rate allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "media/encoder.hpp"
#include "session/capture_loop.hpp"
#include "support/load_timeout.hpp"
#include "support/log_capture.hpp"
#include "support/screen_ticker.hpp"
#include "support/xvfb.hpp"
#include "writing_sink.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The real encoder, with a record of which pictures it skipped.
class ObservedEncoder final : public media::VideoEncoder {
 public:
  struct Encode {
    Clock::time_point at;
    bool skipped;
  };
  // With a `twin`, every call goes to it too, and each picture's output is
  // compared with the twin's.
  explicit ObservedEncoder(std::unique_ptr<media::VideoEncoder> real,
                           std::unique_ptr<media::VideoEncoder> twin = nullptr)
      : real_(std::move(real)), twin_(std::move(twin)) {}
  Result<void> init(const media::EncoderSettings& settings) override {
    if (twin_) QUORIN_TRY_VOID(twin_->init(settings));
    return real_->init(settings);
  }
  Result<void> prepare(std::uint32_t width, std::uint32_t height) override {
    if (twin_) QUORIN_TRY_VOID(twin_->prepare(width, height));
    return real_->prepare(width, height);
  }
  Result<std::vector<media::EncodedFrame>> encode(const media::FrameView& frame,
                                                  bool force_keyframe) override {
    auto out = real_->encode(frame, force_keyframe);
    std::lock_guard lock(mutex_);
    if (out) encodes_.push_back({Clock::now(), out->empty()});
    if (twin_) {
      auto other = twin_->encode(frame, force_keyframe);
      const bool same = out && other && out->size() == other->size() &&
                        std::equal(out->begin(), out->end(), other->begin(),
                                   [](const media::EncodedFrame& a, const media::EncodedFrame& b) {
                                     return *a.data == *b.data;
                                   });
      if (!same) ++differing_;
      if (frame.changes != nullptr && frame.changes->follows != 0) ++partial_;
    }
    return out;
  }
  Result<std::vector<media::EncodedFrame>> flush() override { return real_->flush(); }

  std::vector<Encode> encodes() const {
    std::lock_guard lock(mutex_);
    return encodes_;
  }
  // Pictures whose output differed from the twin's / that said only some rows changed.
  std::size_t differing() const {
    std::lock_guard lock(mutex_);
    return differing_;
  }
  std::size_t partial() const {
    std::lock_guard lock(mutex_);
    return partial_;
  }

 private:
  std::unique_ptr<media::VideoEncoder> real_;
  std::unique_ptr<media::VideoEncoder> twin_;
  std::size_t differing_ = 0;
  std::size_t partial_ = 0;
  mutable std::mutex mutex_;
  std::vector<Encode> encodes_;
};

// The loop owns its encoder and lets it go when it ends; the test reads what
// the encoder saw after that, through its share.
class SharedEncoder : public media::VideoEncoder {
 public:
  explicit SharedEncoder(std::shared_ptr<ObservedEncoder> observed)
      : observed_(std::move(observed)) {}
  Result<void> init(const media::EncoderSettings& settings) override {
    return observed_->init(settings);
  }
  Result<void> prepare(std::uint32_t width, std::uint32_t height) override {
    return observed_->prepare(width, height);
  }
  Result<std::vector<media::EncodedFrame>> encode(const media::FrameView& frame,
                                                  bool force_keyframe) override {
    return observed_->encode(frame, force_keyframe);
  }
  Result<std::vector<media::EncodedFrame>> flush() override { return observed_->flush(); }

 private:
  std::shared_ptr<ObservedEncoder> observed_;
};

// What the encoder did, for a failure's message.
std::string describe(const std::vector<ObservedEncoder::Encode>& encodes) {
  const auto skipped = std::count_if(encodes.begin(), encodes.end(),
                                     [](const ObservedEncoder::Encode& e) { return e.skipped; });
  return std::to_string(encodes.size()) + " encodes, " + std::to_string(skipped) + " skipped";
}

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

  // With `twin`, the loop's encoder is paired with one that converts every
  // row of every picture.
  void start(std::uint32_t fps, bool twin = false) {
    CaptureLoopArgs args;
    auto capturer = platform::make_screen_capturer();
    ASSERT_TRUE(capturer.ok());
    args.capturer = std::move(*capturer);
    auto encoder = media::OpenH264Encoder::create();
    ASSERT_TRUE(encoder.ok());
    std::unique_ptr<media::VideoEncoder> whole_rows;
    if (twin) {
      media::EncoderTuning tuning;
      tuning.changed_rows_only = false;
      auto made = media::OpenH264Encoder::create(tuning);
      ASSERT_TRUE(made.ok());
      whole_rows = std::move(*made);
    }
    encoder_ = std::make_shared<ObservedEncoder>(std::move(*encoder), std::move(whole_rows));
    args.encoder = std::make_unique<SharedEncoder>(encoder_);
    args.cells = cells_;
    args.sink =
        testing::WritingSink::make([this](const media::EncodedFrame&, std::chrono::microseconds) {
          std::lock_guard lock(mutex_);
          written_.push_back(Clock::now());
          return Result<void>{};
        });
    args.width = 640;
    args.height = 480;
    args.fps = fps;
    args.bitrate_kbps = 2000;
    running_ = true;
    spawn(rt_.executor(), [](CaptureLoop loop, std::atomic<bool>& done) -> Task<void> {
      (void)co_await loop.run();
      done = true;
    }(CaptureLoop(std::move(args)), done_));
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
  std::shared_ptr<ObservedEncoder> encoder_;  // the loop holds a share while it runs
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
    // A loop that waited would send at the next tick, 450 ms after the change.
    EXPECT_LT(took, 400ms);
  }
}

TEST_F(DamageCaptureTest, AChangeWhosePictureTheRateControlSkippedIsSentOnceTheRateAllows) {
  // 800 kbit/s: a screen of noise is many times what the rate allows, so the
  // rate control skips the pictures after it until its budget has recovered.
  cells_.profile_cell->store(QualityProfile::FastControl);
  start(10);
  ASSERT_TRUE(frame_after(0, 10s)) << "no first frame";
  ASSERT_TRUE(xvfb_->paint_noise(1));
  ASSERT_TRUE(frame_after(1, quorin::testing::load_scaled(15s)))
      << "no frame of the noise; " << describe(encoder_->encodes());
  std::this_thread::sleep_for(150ms);
  // The last change: the screen stays as it is from here on.
  const std::size_t before = frames();
  const auto changed = Clock::now();
  ASSERT_TRUE(xvfb_->fill(100, 100, 200, 100, 0xe0e0e0));

  const auto sent = frame_after(before, quorin::testing::load_scaled(20s));
  const auto encodes = encoder_->encodes();
  const bool skipped_after_change =
      std::any_of(encodes.begin(), encodes.end(),
                  [&](const ObservedEncoder::Encode& e) { return e.at > changed && e.skipped; });
  ASSERT_TRUE(skipped_after_change)
      << "the rate control skipped no picture after the change: the test shows nothing";
  ASSERT_TRUE(sent) << "the last change never reached the viewer; " << describe(encodes);
  std::printf("change to frame after skips: %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(*sent - changed).count()));

  // Once it went out, a static screen costs nothing again.
  std::this_thread::sleep_for(300ms);
  const std::size_t settled = encoder_->encodes().size();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(encoder_->encodes().size(), settled) << "the loop still encodes a static screen";
}

// The loop's pictures, made of the rows the capturer says it rewrote over the
// picture the encoder kept, are those of a conversion of every row: while an
// application draws small rectangles all over the screen, the stream is byte
// for byte the one an encoder converting whole frames makes of the same grabs
// (a row rewritten but not said so would differ). That the grabs show the
// screen is the capturer's own tests' concern.
TEST_F(DamageCaptureTest, ThePicturesOfChangedRowsAreThoseOfWholeFrames) {
  start(30, /*twin=*/true);
  ASSERT_TRUE(frame_after(0, 10s)) << "no first frame";
  std::uint32_t colour = 0x103050;
  for (std::int32_t i = 0; i < 150; ++i) {
    ASSERT_TRUE(
        xvfb_->draw((i * 97) % 600, (i * 61) % 460, 40 + i % 30, 3 + i % 17, colour += 0x070503));
    std::this_thread::sleep_for(7ms);
  }
  std::this_thread::sleep_for(200ms);
  stop();
  const auto encodes = encoder_->encodes();
  std::printf("%zu pictures, %zu of changed rows only\n", encodes.size(), encoder_->partial());
  EXPECT_EQ(encoder_->differing(), 0u) << describe(encodes);
  EXPECT_GE(encoder_->partial(), 10u) << "few pictures were of changed rows: the test shows little";
}

TEST_F(DamageCaptureTest, AScreenThatAlwaysChangesIsSentAtTheFrameRate) {
  auto ticker = quorin::testing::start_screen_ticker(xvfb_->display(), xvfb_->pid());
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
