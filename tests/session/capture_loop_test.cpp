// The capture-and-encode loop's decisions, with a scripted capturer and encoder
// (the real X11 capturer and OpenH264 encoder are tested on their own and in the
// end-to-end session test).
#include "session/capture_loop.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "support/log_capture.hpp"
#include "writing_sink.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;

struct Script {
  std::mutex mutex;
  // Capturer
  std::vector<std::uint64_t> starts;
  std::vector<std::string> events;  // "start 1", "encode key", "encode delta" in order
  int stops = 0;
  std::deque<std::optional<platform::CaptureErrorKind>> grabs;  // nullopt = a frame
  std::vector<std::uint64_t> failing_starts;                    // monitors that refuse
  bool hold_start = false;                                      // a start does not finish while set
  bool hold_encode = false;                                     // nor an encode
  std::uint32_t frame_width = 16;                               // frames as the screen gives them
  std::uint32_t frame_height = 16;
  bool frame_bytes = false;  // with pixel bytes (blue = column low byte), else none
  std::optional<std::vector<platform::MonitorInfo>> monitors;  // the desktop's; none: unknown
  // Encoder
  std::vector<media::EncoderSettings> inits;
  std::vector<bool> forced;
  int flushes = 0;
  bool refuse_reinit = false;
  bool refuse_init = false;
  struct Seen {
    std::uint32_t width, height, stride;
    std::size_t bytes;
    std::uint8_t last_blue;  // blue of the picture's last pixel of its first row
  };
  std::vector<Seen> seen;
  std::size_t frames_per_encode = 1;
  int encodes_begun = 0;
  // Writer
  int writes = 0;
  int fail_writes = 0;  // the next n writes fail
};

bool held(Script& s, bool Script::*hold) {
  std::lock_guard lock(s.mutex);
  return s.*hold;
}

class FakeCapturer : public platform::ScreenCapturer {
 public:
  explicit FakeCapturer(Script& s) : s_(s) {}
  Task<AgentResult<void>> start(platform::CaptureConfig config) override {
    while (held(s_, &Script::hold_start)) co_await sleep_for(5ms);
    std::lock_guard lock(s_.mutex);
    s_.starts.push_back(config.monitor_index);
    s_.events.push_back("start " + std::to_string(config.monitor_index));
    for (auto m : s_.failing_starts) {
      if (m == config.monitor_index) co_return fail(AgentError::internal("no such output"));
    }
    co_return AgentResult<void>();
  }
  Task<Result<platform::CapturedFrame, platform::CaptureError>> next_frame() override {
    std::optional<platform::CaptureErrorKind> next;
    {
      std::lock_guard lock(s_.mutex);
      if (!s_.grabs.empty()) {
        next = s_.grabs.front();
        s_.grabs.pop_front();
      }
    }
    if (next == platform::CaptureErrorKind::Timeout)
      co_return fail(platform::CaptureError::timeout());
    if (next == platform::CaptureErrorKind::Changed)
      co_return fail(platform::CaptureError::changed("monitor 0 changed its geometry"));
    if (next == platform::CaptureErrorKind::Lost)
      co_return fail(platform::CaptureError::lost("the X server closed the connection"));
    if (next) co_return fail(platform::CaptureError::failed(AgentError::internal("grab failed")));
    platform::CapturedFrame frame;
    {
      std::lock_guard lock(s_.mutex);
      frame.width = s_.frame_width;
      frame.height = s_.frame_height;
      frame.stride = s_.frame_width * 4;
      if (s_.frame_bytes) {
        const std::size_t size = std::size_t{frame.stride} * frame.height;
        auto bytes = std::make_shared<std::uint8_t[]>(size);
        for (std::size_t i = 0; i < size; i += 4) {
          bytes[i] = static_cast<std::uint8_t>((i % frame.stride) / 4);
        }
        frame.data = platform::FrameBytes{std::move(bytes), size};
      }
    }
    co_return frame;
  }
  Task<AgentResult<void>> stop() override {
    std::lock_guard lock(s_.mutex);
    ++s_.stops;
    co_return AgentResult<void>();
  }
  Task<std::optional<std::vector<platform::MonitorInfo>>> monitors() override {
    std::lock_guard lock(s_.mutex);
    co_return s_.monitors;
  }

 private:
  Script& s_;
};

// A named monitor at `x` (1920x1080), at `index` of its list.
platform::MonitorInfo named_monitor(std::string name, std::uint64_t index, std::int32_t x,
                                    bool primary = false) {
  return platform::MonitorInfo{.index = index,
                               .name = std::move(name),
                               .width = 1920,
                               .height = 1080,
                               .is_primary = primary,
                               .rect = {x, 0, 1920, 1080},
                               .named = true};
}

class FakeEncoder : public media::VideoEncoder {
 public:
  explicit FakeEncoder(Script& s) : s_(s) {}
  Result<void> init(const media::EncoderSettings& settings) override {
    std::lock_guard lock(s_.mutex);
    if (s_.refuse_init) return fail(AgentError::internal("init: -2"));
    if (!s_.inits.empty() && s_.refuse_reinit) return fail(AgentError::internal("init: -1"));
    s_.inits.push_back(settings);
    return {};
  }
  Result<std::vector<media::EncodedFrame>> encode(const media::FrameView& frame,
                                                  bool force) override {
    {
      std::lock_guard lock(s_.mutex);
      ++s_.encodes_begun;
    }
    // On the blocking pool: held, it keeps one of its threads.
    while (held(s_, &Script::hold_encode)) std::this_thread::sleep_for(5ms);
    std::lock_guard lock(s_.mutex);
    if (frame.width % 2 != 0 || frame.height % 2 != 0) {
      return fail(AgentError::internal("openh264 requires even dimensions"));
    }
    const std::size_t last =
        frame.data.size() >= 4 * std::size_t{frame.width} ? 4 * std::size_t{frame.width - 1} : 0;
    s_.seen.push_back({frame.width, frame.height, frame.stride, frame.data.size(),
                       frame.data.empty() ? std::uint8_t{0} : frame.data[last]});
    s_.forced.push_back(force);
    s_.events.push_back(force ? "encode key" : "encode delta");
    return std::vector<media::EncodedFrame>(s_.frames_per_encode);
  }
  Result<std::vector<media::EncodedFrame>> flush() override {
    std::lock_guard lock(s_.mutex);
    ++s_.flushes;
    return std::vector<media::EncodedFrame>{};
  }

 private:
  Script& s_;
};

class CaptureLoopTest : public ::testing::Test {
 protected:
  CaptureCells cells_{std::make_shared<std::atomic<bool>>(false), std::make_shared<ProfileCell>(),
                      std::make_shared<std::atomic<std::uint64_t>>(0)};
  Script script_;
  quorin::testing::LogCapture logs_;
  Runtime rt_;
  Sequence sequence_{rt_.executor()};
  std::atomic<bool> done_{false};
  std::atomic<bool> returned_{false};  // prepare returned
  std::atomic<bool> running_{false};   // the loop was started after prepare
  std::mutex failure_mutex_;
  std::vector<std::string> failures_;  // what the loop reported when it gave up

  CaptureLoopArgs loop_args(std::uint32_t fps = 500) {
    CaptureLoopArgs args;
    args.capturer = std::make_unique<FakeCapturer>(script_);
    args.encoder = std::make_unique<FakeEncoder>(script_);
    args.cells = cells_;
    args.sink = testing::WritingSink::make(
        [this, fps](const media::EncodedFrame&, std::chrono::microseconds d) -> Result<void> {
          std::lock_guard lock(script_.mutex);
          EXPECT_EQ(d, std::chrono::microseconds(1'000'000 / fps));
          ++script_.writes;
          if (script_.fail_writes > 0) {
            --script_.fail_writes;
            return fail(AgentError::internal("write_sample: flushing"));
          }
          return {};
        });
    args.width = 1280;
    args.height = 720;
    args.fps = fps;
    args.bitrate_kbps = 2000;
    return args;
  }

  void start(std::uint32_t fps = 500) {
    spawn(rt_.executor(), [](CaptureLoop loop, CaptureLoopTest& t) -> Task<void> {
      co_await t.run(loop);
    }(CaptureLoop(loop_args(fps)), *this));
  }

  // Runs `loop` to its end, noting what it reported.
  Task<void> run(CaptureLoop& loop) {
    if (auto failed = co_await loop.run()) {
      std::lock_guard lock(failure_mutex_);
      failures_.push_back(failed->display());
    }
    done_ = true;
  }

  // A loop of the session's kind, on its sequence, whose set-up prepare starts
  // first; `between` runs after prepare returned, with the loop moved into
  // another place meanwhile (the set-up keeps running regardless), and then
  // the loop runs unless `between` released it instead (false).
  template <class Between>
  void prepare_then(Between between) {
    CaptureLoopArgs args = loop_args();
    args.sequence = sequence_;
    spawn(sequence_.executor(),
          [](CaptureLoopArgs a, CaptureLoopTest& t, Between between) -> Task<void> {
            CaptureLoop loop(std::move(a));
            co_await loop.prepare();
            t.returned_ = true;
            CaptureLoop moved = std::move(loop);
            if (co_await between(moved)) {
              t.running_ = true;
              co_await t.run(moved);
            } else {
              t.done_ = true;
            }
          }(std::move(args), *this, std::move(between)));
  }

  void hold(bool Script::*what, bool held) {
    std::lock_guard lock(script_.mutex);
    script_.*what = held;
  }

  // The first `count` events, or as many as there are.
  std::vector<std::string> first_events(std::size_t count) {
    std::lock_guard lock(script_.mutex);
    const std::size_t n = std::min(count, script_.events.size());
    return std::vector<std::string>(script_.events.begin(), script_.events.begin() + n);
  }

  bool an_encode_began() {
    std::lock_guard lock(script_.mutex);
    return script_.encodes_begun > 0;
  }

  template <class Flag>
  static bool eventually(const Flag& flag) {
    for (int i = 0; i < 500 && !flag; ++i) std::this_thread::sleep_for(10ms);
    return flag;
  }

  // Waits until `pred` holds (under the script's lock) or fails after 5 s.
  template <class Pred>
  void wait_for(Pred pred) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(script_.mutex);
        if (pred()) return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "condition not reached";
  }

  void stop_and_wait() {
    cells_.capture_stop->store(true);
    for (int i = 0; i < 500 && !done_; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(done_.load());
  }
};

TEST(CaptureTick, PeriodsForFrameRates) {
  EXPECT_EQ(capture_tick(0), 1000ms);
  EXPECT_EQ(capture_tick(1), 1000ms);
  EXPECT_EQ(capture_tick(2), 500ms);
  EXPECT_EQ(capture_tick(30), 33ms);
  EXPECT_EQ(capture_tick(2000), 1ms);
}

// The picture's size and rate come from the start arguments, the bitrate from
// the profile the session reports; a profile set before the loop needs no
// second initialisation.
TEST_F(CaptureLoopTest, StartsFromTheSessionSettingsAndForcesOneKeyFrame) {
  cells_.profile_cell->store(QualityProfile::High);
  start();
  wait_for([&] { return script_.forced.size() >= 3; });
  stop_and_wait();
  ASSERT_GE(script_.inits.size(), 1u);
  const auto& first = script_.inits[0];
  EXPECT_EQ(
      std::tie(first.width, first.height, first.fps, first.bitrate_kbps, first.keyframe_interval),
      std::make_tuple(1280u, 720u, 500u, profile_row(QualityProfile::High).bitrate_kbps(), 60u));
  EXPECT_EQ(script_.inits.size(), 1u);
  EXPECT_TRUE(script_.forced[0]);
  EXPECT_FALSE(script_.forced[1]);
  EXPECT_EQ(script_.flushes, 1);
  EXPECT_EQ(script_.starts, std::vector<std::uint64_t>{0});
  EXPECT_GE(script_.stops, 1);
}

TEST_F(CaptureLoopTest, ProfileChangesReinitialiseTheEncoder) {
  start();
  wait_for([&] { return script_.forced.size() >= 2; });
  cells_.profile_cell->store(QualityProfile::High);
  wait_for([&] { return script_.inits.size() >= 2; });
  cells_.profile_cell->store_raw(7);  // not a profile: ignored
  std::this_thread::sleep_for(30ms);
  cells_.profile_cell->store(QualityProfile::Balanced);
  wait_for([&] { return script_.inits.size() >= 3; });
  stop_and_wait();
  ASSERT_EQ(script_.inits.size(), 3u);
  const auto& high = script_.inits[1];
  EXPECT_EQ(std::tie(high.width, high.height, high.fps, high.bitrate_kbps, high.keyframe_interval),
            std::make_tuple(3840u, 2160u, 60u, 11500u, 60u));
  const auto& balanced = script_.inits[2];
  EXPECT_EQ(std::tie(balanced.width, balanced.height, balanced.fps, balanced.bitrate_kbps,
                     balanced.keyframe_interval),
            std::make_tuple(1920u, 1080u, 30u, 4000u, 30u));
  EXPECT_EQ(logs_.count({"INFO", "encoder reconfigured", "profile=HIGH"}), 1u);
}

TEST_F(CaptureLoopTest, RefusedReconfigurationIsRetriedEveryPass) {
  script_.refuse_reinit = true;
  start();
  wait_for([&] { return script_.forced.size() >= 2; });
  cells_.profile_cell->store(QualityProfile::Low);
  for (int i = 0; i < 500 && logs_.count({"WARN", "encoder reconfigure failed"}) < 3; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  stop_and_wait();
  EXPECT_GE(logs_.count({"WARN", "encoder reconfigure failed", "profile=LOW"}), 3u);
}

TEST_F(CaptureLoopTest, MonitorSwitchRestoresThePreviousMonitorOnFailure) {
  script_.failing_starts = {5};
  start();
  wait_for([&] { return script_.forced.size() >= 2; });
  cells_.requested_monitor->store(5);  // refused: back to 0, tried again a second later
  wait_for([&] { return std::count(script_.starts.begin(), script_.starts.end(), 5u) >= 2; });
  cells_.requested_monitor->store(1);
  wait_for([&] {
    auto it = std::find(script_.events.begin(), script_.events.end(), "start 1");
    return it != script_.events.end() &&
           std::find(it, script_.events.end(), "encode delta") != script_.events.end();
  });
  stop_and_wait();
  EXPECT_GE(logs_.count({"WARN", "monitor switch failed; restoring previous"}), 2u);
  EXPECT_EQ(logs_.count({"INFO", "capture switched monitor", "monitor=1"}), 1u);
  // The first frame on the new monitor is a key frame.
  auto switched = std::find(script_.events.begin(), script_.events.end(), "start 1");
  auto first_encode = std::find_if(switched, script_.events.end(),
                                   [](const std::string& e) { return e.starts_with("encode"); });
  ASSERT_NE(first_encode, script_.events.end());
  EXPECT_EQ(*first_encode, "encode key");
}

// Each try of a switch stops and restarts capture: one that failed is tried
// again a second later, not at every tick (2 ms here), and the picture goes on.
TEST_F(CaptureLoopTest, AFailedSwitchIsTriedAgainASecondLaterNotAtEveryTick) {
  script_.failing_starts = {5};
  start();
  wait_for([&] { return script_.writes >= 2; });
  cells_.requested_monitor->store(5);
  wait_for([&] { return std::count(script_.starts.begin(), script_.starts.end(), 5u) >= 1; });
  int writes_then = 0;
  {
    std::lock_guard lock(script_.mutex);
    writes_then = script_.writes;
  }
  std::this_thread::sleep_for(1500ms);
  stop_and_wait();
  const auto tries = std::count(script_.starts.begin(), script_.starts.end(), 5u);
  std::printf("failed switch: %td tries and %zu WARN lines in 1.5 s at 2 ms ticks\n", tries,
              logs_.count({"WARN", "monitor switch failed; restoring previous"}));
  EXPECT_LE(tries, 3);
  EXPECT_LE(logs_.count({"WARN", "monitor switch failed; restoring previous"}), 3u);
  EXPECT_GT(script_.writes, writes_then + 100) << "frames of monitor 0 go on";
}

TEST_F(CaptureLoopTest, ThreeConsecutiveErrorsEndTheLoopButTimeoutsNeverCount) {
  using K = platform::CaptureErrorKind;
  script_.grabs = {K::Failed,  K::Failed,  std::nullopt,              // reset by a good frame
                   K::Timeout, K::Timeout, K::Timeout,   K::Timeout,  // a static screen
                   K::Failed,  K::Failed,  K::Failed};
  start();
  for (int i = 0; i < 500 && !done_; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done_.load());
  EXPECT_EQ(logs_.count({"WARN", "capture failed"}), 5u);
  EXPECT_EQ(logs_.count({"ERROR", "consecutive capture errors exceeded threshold; loop exiting",
                         "consecutive_errors=3"}),
            1u);
  EXPECT_EQ(script_.flushes, 1);
}

// The person at the computer changed the resolution, several times over: no
// failure, however many, and the picture after them starts with a key frame.
TEST_F(CaptureLoopTest, ADisplayThatChangesIsNoFailureAndItsNextPictureIsAKeyFrame) {
  using K = platform::CaptureErrorKind;
  script_.grabs = {std::nullopt, std::nullopt, K::Changed, K::Changed,
                   K::Changed,   K::Changed,   K::Changed, std::nullopt};
  start();
  wait_for([&] { return script_.grabs.empty() && script_.forced.size() >= 4; });
  stop_and_wait();
  EXPECT_EQ(
      logs_.count({"INFO", "display changed; capture reopens", "monitor 0 changed its geometry"}),
      5u);
  EXPECT_EQ(logs_.count({"WARN"}), 0u);
  ASSERT_GE(script_.forced.size(), 4u);
  EXPECT_EQ(script_.forced[0], true);
  EXPECT_EQ(script_.forced[1], false);
  EXPECT_EQ(script_.forced[2], true) << "the first picture after the changes";
  EXPECT_EQ(script_.forced[3], false);
  std::lock_guard lock(failure_mutex_);
  EXPECT_TRUE(failures_.empty());
}

// The watched monitor is followed by what it is: a removal that shifts the
// list moves capture to the monitor's new index, and when it goes capture
// moves to the primary, with one WARN; both are told through the session's
// requested monitor. A lost display connection is no failure either, nor are
// the failed reopens just after it; the loop goes on throughout.
TEST_F(CaptureLoopTest, TheWatchedMonitorIsFollowedByWhatItIsAndALostDisplayIsNoFailure) {
  using K = platform::CaptureErrorKind;
  script_.monitors = {named_monitor("P", 0, 0, true), named_monitor("A", 1, 1920),
                      named_monitor("B", 2, 3840)};
  cells_.requested_monitor->store(2);
  start();
  wait_for([&] { return script_.forced.size() >= 2; });
  {
    std::lock_guard lock(script_.mutex);
    script_.monitors = {named_monitor("P", 0, 0, true), named_monitor("B", 1, 3840)};
    script_.grabs = {K::Changed, std::nullopt};
  }
  wait_for([&] { return script_.grabs.empty(); });
  EXPECT_EQ(cells_.requested_monitor->load(), 1u) << "B, one place up the list";
  EXPECT_EQ(logs_.count({"WARN"}), 0u);
  {
    std::lock_guard lock(script_.mutex);
    script_.monitors = {named_monitor("P", 0, 0, true)};
    script_.grabs = {K::Changed, std::nullopt};
  }
  wait_for([&] { return script_.grabs.empty(); });
  EXPECT_EQ(cells_.requested_monitor->load(), 0u) << "the primary";
  {
    std::lock_guard lock(script_.mutex);
    script_.grabs = {K::Lost, K::Failed, K::Failed, K::Failed, K::Failed, std::nullopt};
  }
  wait_for([&] { return script_.grabs.empty() && script_.forced.size() >= 6; });
  const std::size_t writes = [&] {
    std::lock_guard lock(script_.mutex);
    return script_.writes;
  }();
  wait_for([&] { return script_.writes > static_cast<int>(writes) + 5; });
  stop_and_wait();
  EXPECT_EQ(script_.starts, (std::vector<std::uint64_t>{2, 1, 0}));
  EXPECT_EQ(logs_.count({"WARN", "the watched monitor went; capture moves to the primary",
                         "monitor=B", "primary=P"}),
            1u);
  EXPECT_EQ(logs_.count({"WARN", "the display connection was lost; capture reopens"}), 1u);
  EXPECT_EQ(logs_.count({"WARN"}), 2u) << "the reopens just after the loss are no failure";
  std::lock_guard lock(failure_mutex_);
  EXPECT_TRUE(failures_.empty());
}

TEST_F(CaptureLoopTest, AWriteErrorDropsTheRestOfThePicture) {
  script_.frames_per_encode = 2;
  script_.fail_writes = 1;
  start();
  wait_for([&] { return script_.writes >= 3; });
  stop_and_wait();
  // First picture: one failed write, the second frame dropped; then two writes per picture.
  EXPECT_EQ(logs_.count({"WARN", "write_encoded_frame failed", "write_sample: flushing"}), 1u);
  EXPECT_EQ(script_.writes % 2, 1);
}

TEST_F(CaptureLoopTest, StartFailuresEndTheLoopAtOnce) {
  script_.failing_starts = {0};
  start();
  for (int i = 0; i < 300 && !done_; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done_.load());
  EXPECT_EQ(logs_.count({"WARN", "capture start failed; loop exiting", "no such output"}), 1u);
  EXPECT_TRUE(script_.inits.empty());
  EXPECT_EQ(script_.flushes, 0);
  EXPECT_EQ(script_.stops, 0);
}

TEST_F(CaptureLoopTest, StopBeforeTheTickEndsWithTheCancelMessage) {
  start(1);  // one-second tick: the stop lands while the loop waits
  wait_for([&] { return script_.forced.size() >= 1; });
  std::this_thread::sleep_for(200ms);  // the first pass is done; the loop waits for its tick
  cells_.capture_stop->store(true);
  for (int i = 0; i < 300 && !done_; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done_.load());
  EXPECT_EQ(logs_.count({"capture loop cancelled"}), 0u);  // seen right after the tick
  EXPECT_EQ(script_.flushes, 1);
}

// ---------------------------------------------------------------- screen sizes

struct ScreenSize {
  std::uint32_t width, height;                // as captured
  std::uint32_t want_width, want_height;      // as encoded
  std::uint8_t last_blue_min, last_blue_max;  // the picture's last column, first row
};
void PrintTo(const ScreenSize& s, std::ostream* os) { *os << s.width << "x" << s.height; }

class CaptureLoopScreenSizeTest : public CaptureLoopTest,
                                  public ::testing::WithParamInterface<ScreenSize> {};

TEST_P(CaptureLoopScreenSizeTest, FramesOfAnyScreenSizeReachTheEncoderFitted) {
  const ScreenSize& c = GetParam();
  script_.frame_width = c.width;
  script_.frame_height = c.height;
  script_.frame_bytes = true;
  start();
  wait_for([&] { return script_.seen.size() >= 3; });
  stop_and_wait();
  for (const auto& seen : script_.seen) {
    EXPECT_EQ(seen.width, c.want_width);
    EXPECT_EQ(seen.height, c.want_height);
    EXPECT_GE(seen.stride, 4 * seen.width);
    EXPECT_GE(seen.bytes, std::size_t{seen.stride} * seen.height);
    EXPECT_GE(seen.last_blue, c.last_blue_min);
    EXPECT_LE(seen.last_blue, c.last_blue_max);
  }
  EXPECT_EQ(logs_.count({"encode failed"}), 0u);
  std::lock_guard lock(failure_mutex_);
  EXPECT_TRUE(failures_.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Screens, CaptureLoopScreenSizeTest,
    ::testing::Values(ScreenSize{1279, 719, 1280, 720, 1278 & 0xff, 1278 & 0xff},  // padded
                      ScreenSize{1366, 768, 1366, 768, 1365 & 0xff, 1365 & 0xff},  // as it is
                      ScreenSize{5120, 1440, 3840, 1080, 240, 255}),               // scaled
    [](const auto& info) {
      return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
    });

// ---------------------------------------------------------------- giving up

struct GiveUp {
  const char* name;
  void (*arrange)(Script&);
  const char* report;
};
void PrintTo(const GiveUp& g, std::ostream* os) { *os << g.name; }

class CaptureLoopGiveUpTest : public CaptureLoopTest,
                              public ::testing::WithParamInterface<GiveUp> {};

TEST_P(CaptureLoopGiveUpTest, IsReportedAndTellsAVideoThatNeverStartedFromOneThatStopped) {
  GetParam().arrange(script_);
  start();
  for (int i = 0; i < 500 && !done_; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done_.load());
  std::lock_guard lock(failure_mutex_);
  EXPECT_EQ(failures_, std::vector<std::string>{GetParam().report});
}

using K = platform::CaptureErrorKind;
INSTANTIATE_TEST_SUITE_P(
    Ends, CaptureLoopGiveUpTest,
    ::testing::Values(
        GiveUp{"CapturerRefusesToStart", [](Script& s) { s.failing_starts = {0}; },
               "internal: video could not start: no such output"},
        GiveUp{"EncoderRefusesToStart", [](Script& s) { s.refuse_init = true; },
               "internal: video could not start: init: -2"},
        GiveUp{"NoFrameEver",
               [](Script& s) {
                 s.grabs = {K::Failed, K::Failed, K::Failed};
               },
               "internal: video could not start: grab failed"},
        GiveUp{"FramesThenNone",
               [](Script& s) {
                 s.grabs = {std::nullopt, K::Failed, K::Failed, K::Failed};
               },
               "internal: video stopped: grab failed"},
        // Without bytes the fitting leaves the frame to the encoder, which refuses it.
        GiveUp{"FramesTheEncoderRefuses",
               [](Script& s) {
                 s.frame_width = 1279;
                 s.frame_height = 719;
               },
               "internal: video could not start: openh264 requires even dimensions"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureLoopTest, AFailedRestoreAfterAFailedSwitchIsReported) {
  script_.failing_starts = {5};
  start();
  wait_for([&] { return script_.writes >= 2; });
  {
    std::lock_guard lock(script_.mutex);
    script_.failing_starts = {5, 0};
  }
  cells_.requested_monitor->store(5);
  for (int i = 0; i < 500 && !done_; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done_.load());
  EXPECT_EQ(logs_.count({"ERROR", "could not restore capture after failed switch; exiting"}), 1u);
  std::lock_guard lock(failure_mutex_);
  EXPECT_EQ(failures_, std::vector<std::string>{"internal: video stopped: no such output"});
}

// ---------------------------------------------------------------- the set-up beside the offer's
// wait

// The set-up runs beside its caller: prepare returns while the capturer is
// still starting, and the loop, moved meanwhile and run before the set-up
// ended, waits for it and uses what it opened (one start, one initialisation),
// leaving its warm-up out: the loop's own key frame comes first.
TEST_F(CaptureLoopTest, ThePreparationRunsBesideItsCallerAndALoopWaitingForItLeavesOutTheWarmUp) {
  hold(&Script::hold_start, true);
  prepare_then([](CaptureLoop&) -> Task<bool> { co_return true; });
  ASSERT_TRUE(eventually(returned_)) << "prepare waited for the capturer's start";
  ASSERT_TRUE(eventually(running_));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(first_events(1), std::vector<std::string>{});
  hold(&Script::hold_start, false);
  wait_for([&] { return script_.writes >= 2; });
  stop_and_wait();
  EXPECT_EQ(first_events(3), (std::vector<std::string>{"start 0", "encode key", "encode delta"}));
  EXPECT_EQ(logs_.count({"capture warm-up left out; the loop is waiting"}), 1u);
  EXPECT_EQ(logs_.count({"capture set-up taken back", "ready=true"}), 1u);
  std::lock_guard lock(script_.mutex);
  EXPECT_EQ(script_.starts, std::vector<std::uint64_t>{0});
  EXPECT_EQ(script_.inits.size(), 1u);
}

// With no loop waiting, the set-up warms the capturer and the encoder up (a
// grab and two key frames) before the loop's own key frame.
TEST_F(CaptureLoopTest, APreparationNobodyWaitsForWarmsUp) {
  prepare_then([this](CaptureLoop&) -> Task<bool> {
    for (int i = 0; i < 500 && logs_.count({"capture and encoder ready"}) == 0; ++i) {
      co_await sleep_for(10ms);
    }
    co_return true;
  });
  wait_for([&] { return script_.writes >= 2; });
  stop_and_wait();
  EXPECT_EQ(logs_.count({"capture and encoder ready", "start_us=", "init_us=", "warm_up_us="}), 1u);
  EXPECT_EQ(logs_.count({"capture warmed up", "encodes=2", "cut_short=false"}), 1u);
  EXPECT_EQ(first_events(5), (std::vector<std::string>{"start 0", "encode key", "encode key",
                                                       "encode key", "encode delta"}));
  std::lock_guard lock(script_.mutex);
  EXPECT_EQ(script_.starts, std::vector<std::uint64_t>{0});
  EXPECT_EQ(script_.inits.size(), 1u);
}

// A loop that starts while the warm-up encodes cuts it short after the encode
// under way: one warm-up key frame, then the loop's own.
TEST_F(CaptureLoopTest, ALoopThatStartsDuringTheWarmUpCutsItShort) {
  hold(&Script::hold_encode, true);
  prepare_then([this](CaptureLoop&) -> Task<bool> {
    for (int i = 0; i < 500 && !an_encode_began(); ++i) co_await sleep_for(5ms);
    co_return true;
  });
  ASSERT_TRUE(eventually(running_));
  std::this_thread::sleep_for(30ms);  // the loop waits for the set-up
  hold(&Script::hold_encode, false);
  wait_for([&] { return script_.writes >= 2; });
  stop_and_wait();
  EXPECT_EQ(logs_.count({"capture warmed up", "encodes=1", "cut_short=true"}), 1u);
  EXPECT_EQ(first_events(4),
            (std::vector<std::string>{"start 0", "encode key", "encode key", "encode delta"}));
}

// A session that ends before its answer stops the capturer once the set-up
// running meanwhile has ended, not under it; nothing is encoded for it.
TEST_F(CaptureLoopTest, ReleasingWaitsForTheSetUpBeforeStoppingTheCapturer) {
  hold(&Script::hold_start, true);
  prepare_then([](CaptureLoop& loop) -> Task<bool> {
    co_await loop.release();
    co_return false;
  });
  ASSERT_TRUE(eventually(returned_));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(done_.load());
  {
    std::lock_guard lock(script_.mutex);
    EXPECT_EQ(script_.stops, 0);
  }
  hold(&Script::hold_start, false);
  ASSERT_TRUE(eventually(done_));
  std::lock_guard lock(script_.mutex);
  EXPECT_EQ(script_.starts, std::vector<std::uint64_t>{0});
  EXPECT_EQ(script_.inits.size(), 1u);
  EXPECT_EQ(script_.stops, 1);
  EXPECT_EQ(script_.encodes_begun, 0);
  EXPECT_EQ(script_.writes, 0);
}

struct FailedSetUp {
  const char* name;
  void (*arrange)(Script&);
  void (*mend)(Script&);  // after the set-up failed, before the loop runs; null: nothing
  const char* report;     // the loop's; null: none, it streams
};
void PrintTo(const FailedSetUp& f, std::ostream* os) { *os << f.name; }

class CaptureLoopFailedSetUpTest : public CaptureLoopTest,
                                   public ::testing::WithParamInterface<FailedSetUp> {};

// A set-up that failed is only noted: the loop tries again when it runs, and
// what it then reports is its own failure, as with no set-up ahead of it.
TEST_P(CaptureLoopFailedSetUpTest, TheLoopTriesAgainAndReportsItsOwnFailure) {
  const FailedSetUp& c = GetParam();
  c.arrange(script_);
  prepare_then([this, &c](CaptureLoop&) -> Task<bool> {
    for (int i = 0; i < 500 && logs_.count({"capture set-up failed; the loop tries again"}) == 0;
         ++i) {
      co_await sleep_for(10ms);
    }
    if (c.mend != nullptr) {
      std::lock_guard lock(script_.mutex);
      c.mend(script_);
    }
    co_return true;
  });
  if (c.report != nullptr) {
    ASSERT_TRUE(eventually(done_));
  } else {
    wait_for([&] { return script_.writes >= 2; });
    stop_and_wait();
  }
  EXPECT_EQ(logs_.count({"DEBUG", "capture set-up failed; the loop tries again"}), 1u);
  EXPECT_EQ(logs_.count({"capture set-up taken back", "ready=false"}), 1u);
  {
    std::lock_guard lock(failure_mutex_);
    EXPECT_EQ(failures_,
              c.report ? std::vector<std::string>{c.report} : std::vector<std::string>{});
  }
  std::lock_guard lock(script_.mutex);
  EXPECT_EQ(script_.starts, (std::vector<std::uint64_t>{0, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    SetUps, CaptureLoopFailedSetUpTest,
    ::testing::Values(FailedSetUp{"CapturerRefuses", [](Script& s) { s.failing_starts = {0}; },
                                  nullptr, "internal: video could not start: no such output"},
                      FailedSetUp{"EncoderRefuses", [](Script& s) { s.refuse_init = true; },
                                  nullptr, "internal: video could not start: init: -2"},
                      FailedSetUp{"CapturerRefusesOnlyAtFirst",
                                  [](Script& s) { s.failing_starts = {0}; },
                                  [](Script& s) { s.failing_starts.clear(); }, nullptr},
                      FailedSetUp{"EncoderRefusesOnlyAtFirst",
                                  [](Script& s) { s.refuse_init = true; },
                                  [](Script& s) { s.refuse_init = false; }, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureLoopTest, AStoppedLoopReportsNothing) {
  start();
  wait_for([&] { return script_.writes >= 2; });
  stop_and_wait();
  std::lock_guard lock(failure_mutex_);
  EXPECT_TRUE(failures_.empty());
}

}  // namespace
}  // namespace quorin::session
