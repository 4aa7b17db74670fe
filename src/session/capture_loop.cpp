#include "session/capture_loop.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/join_handle.hpp"
#include "core/log.hpp"
#include "media/picture_fit.hpp"

namespace quorin::session {

namespace {

constexpr const char* kTarget = "quorin_agent::session::manager";
constexpr std::uint32_t kMaxConsecutiveErrors = 3;
// A monitor switch that failed is tried again after this, not at every tick:
// each try stops and restarts capture.
constexpr auto kSwitchRetry = std::chrono::seconds(1);
// After its display connection was lost, the capturer cannot open the display
// while there is none: for this long that is no failure (the agent ends when
// its display does; a server that comes back is reopened), then it counts.
constexpr auto kLostGrace = std::chrono::seconds(2);
// The first settings come from the session's start arguments, not from a profile.
constexpr std::uint32_t kStartKeyframeInterval = 60;

platform::CaptureConfig capture_config(const CaptureLoopArgs& a, std::uint64_t monitor) {
  return platform::CaptureConfig{monitor, a.width, a.height, a.fps};
}

media::EncoderSettings profile_settings(const QualityProfileRow& row) {
  return media::EncoderSettings{row.width, row.height, row.fps, row.bitrate_kbps(),
                                row.keyframe_interval};
}

// The frame as the encoder takes it: even sides within its limit. A buffer
// shorter than its rows is left for the encoder to refuse.
media::FrameView fitted(media::PictureFitter& fitter, const platform::CapturedFrame& frame) {
  const media::FrameView view = media::view_of(frame);
  if (view.stride < std::uint64_t{view.width} * 4 ||
      view.data.size() < std::uint64_t{view.stride} * view.height) {
    return view;
  }
  const media::BgraImage picture =
      fitter.fit(media::BgraImage{view.data.data(), view.stride, view.width, view.height});
  if (picture.data == view.data.data()) return view;
  return media::FrameView{{picture.data, picture.stride * picture.height},
                          view.timestamp_us,
                          picture.width,
                          picture.height,
                          static_cast<std::uint32_t>(picture.stride)};
}

// How often the loop logs its timings (at debug level).
constexpr auto kTimingPeriod = std::chrono::seconds(5);

// Grab and encode times of the frames since the last summary.
class FrameTimings {
 public:
  using Clock = std::chrono::steady_clock;
  void add(Clock::duration grab, Clock::duration encode) {
    grab_us_.push_back(micros(grab));
    encode_us_.push_back(micros(encode));
  }
  void idle() { ++idle_; }
  void skipped() { ++skipped_; }

  void log_if_due(Clock::time_point now) {
    if (now < next_) return;
    next_ = now + kTimingPeriod;
    if (!grab_us_.empty() || idle_ != 0) {
      QLOG_DEBUG(kTarget, "capture timings", log::field("frames", grab_us_.size()),
                 log::field("skipped", skipped_), log::field("idle_waits", idle_),
                 log::field("grab_us_p50", percentile(grab_us_, 50)),
                 log::field("grab_us_p90", percentile(grab_us_, 90)),
                 log::field("encode_us_p50", percentile(encode_us_, 50)),
                 log::field("encode_us_p90", percentile(encode_us_, 90)));
    }
    grab_us_.clear();
    encode_us_.clear();
    idle_ = 0;
    skipped_ = 0;
  }

 private:
  static std::uint64_t micros(Clock::duration d) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  }
  static std::uint64_t percentile(std::vector<std::uint64_t> v, unsigned p) {
    if (v.empty()) return 0;
    const std::size_t i = std::min(v.size() - 1, (v.size() * p + 99) / 100 - (p > 0 ? 1 : 0));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
    return v[i];
  }
  std::vector<std::uint64_t> grab_us_;
  std::vector<std::uint64_t> encode_us_;
  std::uint64_t idle_ = 0;
  std::uint64_t skipped_ = 0;
  Clock::time_point next_ = Clock::now() + kTimingPeriod;
};

}  // namespace

std::chrono::milliseconds capture_tick(std::uint32_t fps) {
  if (fps < 2) return std::chrono::seconds(1);
  return std::chrono::milliseconds(std::max<std::uint32_t>(1000 / fps, 1));
}

namespace {

std::uint64_t micros_since(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t)
          .count());
}

// The bytes of an encode's pictures and whether one was a key frame.
std::pair<std::size_t, bool> picture_summary(const std::vector<media::EncodedFrame>& pictures) {
  std::size_t bytes = 0;
  bool key = false;
  for (const auto& p : pictures) {
    bytes += p.data ? p.data->size() : 0;
    key = key || p.is_keyframe;
  }
  return {bytes, key};
}

}  // namespace

struct CaptureLoop::Timings {
  FrameTimings frames;
};

CaptureLoop::CaptureLoop(CaptureLoopArgs args)
    : a_(std::move(args)),
      period_(capture_tick(a_.fps)),
      sample_duration_(1'000'000 / std::max(a_.fps, 1u)),
      timings_(std::make_unique<Timings>()) {}
CaptureLoop::CaptureLoop(CaptureLoop&&) noexcept = default;
CaptureLoop& CaptureLoop::operator=(CaptureLoop&&) noexcept = default;
CaptureLoop::~CaptureLoop() = default;

// What a set-up opens and learns, at an address of its own: one running in
// the background (prepare) holds the capturer and the encoder while the loop
// that takes them back is moved. Its task and the loop share the session's
// sequence; the loop reads it only once the task has ended.
struct CaptureLoop::SetUp {
  std::unique_ptr<platform::ScreenCapturer> capturer;
  std::unique_ptr<media::VideoEncoder> encoder;
  CaptureCells cells;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 1;
  std::uint32_t bitrate_kbps = 0;
  // What it learned: ready once both are set up, else why not.
  bool ready = false;
  std::uint64_t monitor = 0;
  std::uint8_t profile = 0;
  std::optional<platform::MonitorIdentity> watched;
  const char* failed_step = nullptr;
  std::optional<AgentError> error;
  std::atomic<bool> hurry{false};  // the loop waits for it: no more warm-up
  std::optional<JoinHandle> done;  // prepare's task
};

namespace {

// What the open monitor is, for following it when the list changes.
Task<std::optional<platform::MonitorIdentity>> identity_of_open(platform::ScreenCapturer& capturer,
                                                                std::uint64_t monitor) {
  auto listed = co_await capturer.monitors();
  if (listed && monitor < listed->size()) co_return platform::identity_of((*listed)[monitor]);
  co_return std::nullopt;
}

}  // namespace

// One grab and two encodes whose output is dropped: the first grab and encode
// cost many times a later one (the shared segment's and the encoder's memory
// is touched for the first time; with slices of limited size the encoder also
// grows its slice buffers to a key frame's count of slices), and would
// otherwise fall on the session's first key frame. So the picture is the one
// that frame will show, the screen as it is, made a key frame as that one is;
// and twice, because a stream's very first key frame comes out smaller (the
// rate control starts coarse): the second has the size, and the slice count,
// of the loop's first. The loop still starts with a key frame of its own.
// Once the loop waits for it (`hurry`), the warm-up ends after the step under
// way: the loop's own first pictures, encoded while the connection comes up,
// then warm the encoder instead, and the first of them does not wait for a
// picture nobody sees.
Task<void> CaptureLoop::warm_up(SetUp& s) {
  if (s.hurry.load()) {
    QLOG_DEBUG(kTarget, "capture warm-up left out; the loop is waiting");
    co_return;
  }
  const auto started = std::chrono::steady_clock::now();
  auto frame = co_await s.capturer->next_frame();
  if (!frame) co_return;  // the loop reports what goes on failing
  const std::uint64_t grab_us = micros_since(started);
  media::PictureFitter fitter;
  std::uint64_t encode_us[2] = {0, 0};
  std::size_t bytes[2] = {0, 0};
  bool key = true;
  bool encoded = true;
  int encodes = 0;
  for (int i = 0; i < 2 && encoded && !s.hurry.load(); ++i, ++encodes) {
    const auto encode_started = std::chrono::steady_clock::now();
    auto pictures = co_await run_blocking(
        [&s, &frame, &fitter] { return s.encoder->encode(fitted(fitter, *frame), true); });
    encode_us[i] = micros_since(encode_started);
    encoded = pictures.ok();
    if (encoded) {
      const auto summary = picture_summary(*pictures);
      bytes[i] = summary.first;
      key = key && summary.second;
    }
  }
  key = key && encodes > 0;
  QLOG_DEBUG(kTarget, "capture warmed up", log::field("grab_us", grab_us),
             log::field("encodes", encodes), log::field("cut_short", encodes < 2 && encoded),
             log::field("encode_us", encode_us[0]), log::field("second_encode_us", encode_us[1]),
             log::field("encoded", encoded), log::field("key_frame", key && encoded),
             log::field("bytes", bytes[encodes > 1 ? 1 : 0]), log::field("first_bytes", bytes[0]));
}

// Opens the capturer and sets the encoder up for its frames; in the background
// (`background`) also warms both up, and a failure is only noted, since the
// loop tries again. Each phase is timed for the session's start-up
// (tools/latency).
Task<void> CaptureLoop::set_up(std::shared_ptr<SetUp> held, bool background) {
  SetUp& s = *held;
  const std::uint64_t monitor = s.cells.requested_monitor->load();
  const auto note = [&s, background](const char* step, AgentError error) {
    if (background)
      QLOG_DEBUG(kTarget, "capture set-up failed; the loop tries again", log::error(error));
    s.failed_step = step;
    s.error = std::move(error);
  };
  const auto began = std::chrono::steady_clock::now();
  if (auto started = co_await s.capturer->start({monitor, s.width, s.height, s.fps}); !started) {
    note("capture start failed; loop exiting", started.error());
    co_return;
  }
  const std::uint64_t start_us = micros_since(began);
  // The picture's size and rate come from the session's start arguments; the
  // bitrate is the one of the profile the session reports, so that what the
  // viewer and the status see is what the encoder does.
  std::uint32_t first_bitrate_kbps = s.bitrate_kbps;
  const std::uint8_t first_profile = s.cells.profile_cell->load();
  if (const auto profile = profile_from_byte(first_profile); profile) {
    first_bitrate_kbps = profile_row(*profile).bitrate_kbps();
  }
  const media::EncoderSettings first{s.width, s.height, s.fps, first_bitrate_kbps,
                                     kStartKeyframeInterval};
  // The encoder is set up for the monitor's frames now, not at the first encode.
  const auto size = s.capturer->frame_size();
  const auto init_began = std::chrono::steady_clock::now();
  auto init = co_await run_blocking([&s, first, size]() -> Result<void> {
    if (auto made = s.encoder->init(first); !made) return made;
    if (!size) return Result<void>();
    // Set up for the picture the encoder will get: the monitor's image fitted.
    const media::PictureFit fit = media::fit_picture(size->width, size->height);
    return s.encoder->prepare(fit.width, fit.height);
  });
  if (!init) {
    note("encoder init failed; loop exiting", init.error());
    (void)co_await s.capturer->stop();
    co_return;
  }
  const std::uint64_t init_us = micros_since(init_began);
  s.monitor = monitor;
  s.profile = first_profile;
  s.watched = co_await identity_of_open(*s.capturer, monitor);
  const auto warm_up_began = std::chrono::steady_clock::now();
  if (background) co_await warm_up(s);
  QLOG_DEBUG(kTarget, "capture and encoder ready", log::field("monitor", monitor),
             log::field("width", size ? size->width : 0),
             log::field("height", size ? size->height : 0), log::field("start_us", start_us),
             log::field("init_us", init_us), log::field("warm_up_us", micros_since(warm_up_began)));
  s.ready = true;
}

std::shared_ptr<CaptureLoop::SetUp> CaptureLoop::stage() {
  auto s = std::make_shared<SetUp>();
  s->capturer = std::move(a_.capturer);
  s->encoder = std::move(a_.encoder);
  s->cells = a_.cells;
  s->width = a_.width;
  s->height = a_.height;
  s->fps = a_.fps;
  s->bitrate_kbps = a_.bitrate_kbps;
  return s;
}

void CaptureLoop::take_back(SetUp& s) {
  a_.capturer = std::move(s.capturer);
  a_.encoder = std::move(s.encoder);
  if (!s.ready) return;
  monitor_ = s.monitor;
  profile_ = s.profile;
  watched_ = std::move(s.watched);
  prepared_ = true;
}

Task<void> CaptureLoop::learn_watched() {
  watched_ = co_await identity_of_open(*a_.capturer, monitor_);
}

// The loop's own set-up: a failure is its end.
Task<bool> CaptureLoop::open() {
  const std::shared_ptr<SetUp> s = stage();
  co_await set_up(s, false);
  take_back(*s);
  if (!prepared_) {
    QLOG_WARN(kTarget, s->failed_step, log::error(*s->error));
    failure_ = std::move(s->error);
  }
  co_return prepared_;
}

Task<void> CaptureLoop::prepare() {
  if (prepared_ || preparation_) co_return;
  // The session's sequence: the set-up shares it with the loop and the session.
  Executor ex = a_.sequence ? a_.sequence->executor() : co_await asio::this_coro::executor;
  preparation_ = stage();
  preparation_->done = spawn_joinable(std::move(ex), set_up(preparation_, true));
}

// Waits for prepare's set-up, hurried, and takes back what it holds.
Task<void> CaptureLoop::take_back_preparation() {
  if (!preparation_) co_return;
  const std::shared_ptr<SetUp> s = std::move(preparation_);
  const auto waited = std::chrono::steady_clock::now();
  s->hurry.store(true);
  co_await s->done->join();
  take_back(*s);
  QLOG_DEBUG(kTarget, "capture set-up taken back", log::field("ready", s->ready),
             log::field("waited_us", micros_since(waited)));
}

Task<void> CaptureLoop::release() {
  co_await take_back_preparation();
  if (a_.capturer) (void)co_await a_.capturer->stop();
}

// Waits for the tick; true when a key-frame request came first (taken then).
Task<bool> CaptureLoop::tick_or_key_frame_request(asio::steady_timer& tick) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  while (true) {
    auto woke = co_await (tick.async_wait(asio::redirect_error(asio::use_awaitable, ec)) ||
                          a_.sink->key_frame_requested());
    if (woke.index() == 0) co_return false;
    // A wake-up whose request an earlier look took already waits on.
    if (a_.sink->take_key_frame_request()) co_return true;
  }
}

// wait_for_change, which a key-frame request also ends (true, and taken then).
Task<bool> CaptureLoop::change_or_key_frame_request() {
  using namespace asio::experimental::awaitable_operators;
  auto woke = co_await (a_.capturer->wait_for_change(period_) || a_.sink->key_frame_requested());
  if (woke.index() == 0) co_return std::get<0>(woke);
  force_keyframe_ = a_.sink->take_key_frame_request();
  co_return force_keyframe_;
}

// The viewer's switch: a monitor that cannot be opened is tried again after
// kSwitchRetry, and capture goes on with the one it has.
Task<bool> CaptureLoop::switch_monitor() {
  const std::uint64_t requested = a_.cells.requested_monitor->load();
  if (requested == monitor_ ||
      (failed_switch_ == requested && std::chrono::steady_clock::now() < retry_switch_at_)) {
    co_return true;
  }
  (void)co_await a_.capturer->stop();
  auto switched = co_await a_.capturer->start(capture_config(a_, requested));
  if (switched) {
    QLOG_INFO(kTarget, "capture switched monitor", log::field("monitor", requested));
    monitor_ = requested;
    force_keyframe_ = true;
    failed_switch_.reset();
    co_await learn_watched();
    co_return true;
  }
  QLOG_WARN(kTarget, "monitor switch failed; restoring previous", log::error(switched.error()));
  failed_switch_ = requested;
  retry_switch_at_ = std::chrono::steady_clock::now() + kSwitchRetry;
  if (auto restored = co_await a_.capturer->start(capture_config(a_, monitor_)); !restored) {
    QLOG_ERROR(kTarget, "could not restore capture after failed switch; exiting");
    failure_ = restored.error();
    co_return false;
  }
  co_return true;
}

Task<void> CaptureLoop::change_profile() {
  const std::uint8_t p = a_.cells.profile_cell->load();
  const auto profile = profile_from_byte(p);
  if (!profile || p == profile_) co_return;
  const auto settings = profile_settings(profile_row(*profile));
  auto init = co_await run_blocking([this, settings] { return a_.encoder->init(settings); });
  if (init) {
    QLOG_INFO(kTarget, "encoder reconfigured", log::display("profile", profile_name(*profile)));
    force_keyframe_ = true;
    profile_ = p;
  } else {
    QLOG_WARN(kTarget, "encoder reconfigure failed", log::error(init.error()),
              log::display("profile", profile_name(*profile)));
  }
}

// The desktop changed under the capturer (it closed the monitor) or its
// display connection went: no failure. The watched monitor is looked for in
// the new list: where it now is, else the primary (once, with a WARN); the
// capturer opens it at the next grab, at its new size, and the encoder
// follows the frames.
Task<bool> CaptureLoop::follow_screen(const platform::CaptureError& error) {
  force_keyframe_ = true;
  if (error.kind == platform::CaptureErrorKind::Lost) {
    QLOG_WARN(kTarget, "the display connection was lost; capture reopens", log::error(error.error));
    if (!lost_at_) lost_at_ = std::chrono::steady_clock::now();
    co_return true;
  }
  QLOG_INFO(kTarget, "display changed; capture reopens", log::error(error.error));
  if (!watched_) co_return true;
  auto listed = co_await a_.capturer->monitors();
  if (!listed || listed->empty()) co_return true;
  std::uint64_t index = 0;
  if (const platform::MonitorInfo* found = platform::find_monitor(*listed, *watched_)) {
    index = found->index;
    watched_ = platform::identity_of(*found);
  } else {
    const auto primary = std::find_if(listed->begin(), listed->end(),
                                      [](const platform::MonitorInfo& m) { return m.is_primary; });
    const platform::MonitorInfo& fallback = primary != listed->end() ? *primary : listed->front();
    QLOG_WARN(kTarget, "the watched monitor went; capture moves to the primary",
              log::display("monitor", watched_->name.empty() ? "unnamed" : watched_->name),
              log::display("primary", fallback.name));
    index = fallback.index;
    watched_ = platform::identity_of(fallback);
  }
  // The viewer's next monitor_list shows where capture is; its switches from
  // here on name indexes of the new list.
  a_.cells.requested_monitor->store(index);
  failed_switch_.reset();
  if (index == monitor_) co_return true;
  if (auto opened = co_await a_.capturer->start(capture_config(a_, index)); !opened) {
    QLOG_WARN(kTarget, "capture failed", log::error(opened.error()));
    count_error(opened.error());
    co_return true;
  }
  QLOG_INFO(kTarget, "capture follows the watched monitor", log::field("monitor", index));
  monitor_ = index;
  co_return true;
}

void CaptureLoop::count_error(AgentError error) {
  last_error_ = std::move(error);
  ++consecutive_errors_;
}

Task<void> CaptureLoop::grab_encode_send() {
  const auto grab_start = std::chrono::steady_clock::now();
  // The next grab comes a full tick after this one at the earliest.
  next_tick_ = std::max(next_tick_, grab_start + period_);
  auto frame = co_await a_.capturer->next_frame();
  const auto grabbed = std::chrono::steady_clock::now();
  if (!frame) {
    switch (frame.error().kind) {
      case platform::CaptureErrorKind::Timeout:
        // No new image yet: nothing to send, and a static screen is no error.
        co_return;
      case platform::CaptureErrorKind::Changed:
      case platform::CaptureErrorKind::Lost:
        (void)co_await follow_screen(frame.error());
        co_return;
      case platform::CaptureErrorKind::Failed:
        if (lost_at_ && grabbed - *lost_at_ < kLostGrace) {
          QLOG_DEBUG(kTarget, "the display cannot be opened again yet",
                     log::error(frame.error().error));
          co_return;
        }
        QLOG_WARN(kTarget, "capture failed", log::error(frame.error().error));
        count_error(frame.error().error);
        co_return;
    }
  }
  lost_at_.reset();
  const bool key = force_keyframe_;
  auto encoded = co_await run_blocking(
      [this, &frame, key] { return a_.encoder->encode(fitted(fitter_, *frame), key); });
  if (encoded && !streamed_) {
    // The session's first picture, for its start-up time (tools/latency).
    const auto [bytes, key_frame] = picture_summary(*encoded);
    QLOG_DEBUG(kTarget, "first picture encoded", log::field("encode_us", micros_since(grabbed)),
               log::field("key_frame", key_frame), log::field("bytes", bytes));
  }
  if (!encoded) {
    QLOG_WARN(kTarget, "encode failed", log::error(encoded.error()));
    count_error(encoded.error());
    co_return;
  }
  timings_->frames.add(grabbed - grab_start, std::chrono::steady_clock::now() - grabbed);
  if (encoded->empty()) timings_->frames.skipped();
  unsent_change_ = encoded->empty();
  consecutive_errors_ = 0;
  force_keyframe_ = false;
  for (const auto& out : *encoded) {
    auto written = a_.sink->write_sample(out, sample_duration_);
    if (!written) {
      QLOG_WARN(kTarget, "write_encoded_frame failed", log::error(written.error()));
      unsent_change_ = true;
      count_error(written.error());
      co_return;  // the rest of this picture is dropped
    }
    // Key frames are rare (a new viewer, a lost picture, the encoder's
    // interval) and mark when a viewer can start decoding.
    if (out.is_keyframe) {
      QLOG_DEBUG(kTarget, "key frame written",
                 log::field("bytes", out.data ? out.data->size() : 0));
    }
    streamed_ = true;
  }
}

// Whether a picture ever went out tells a video that could not start from one
// that stopped.
AgentError CaptureLoop::failure_report(const AgentError& cause) const {
  const auto* internal = cause.get<AgentError::Internal>();
  return AgentError::internal(fmt::format("{}: {}",
                                          streamed_ ? "video stopped" : "video could not start",
                                          internal != nullptr ? internal->text : cause.display()));
}

Task<std::optional<AgentError>> CaptureLoop::run() {
  if (a_.sequence) a_.sequence->check();
  const CaptureCells& cells = a_.cells;
  co_await take_back_preparation();
  if (!prepared_ && !co_await open()) co_return failure_report(*failure_);
  asio::steady_timer tick(co_await asio::this_coro::executor);
  next_tick_ = std::chrono::steady_clock::now();  // the first tick comes at once
  while (true) {
    if (cells.capture_stop->load()) {
      QLOG_INFO(kTarget, "capture loop cancelled");
      break;
    }
    tick.expires_at(next_tick_);
    if (co_await tick_or_key_frame_request(tick)) force_keyframe_ = true;
    // A late tick pushes the next one a full period on; missed ticks are not made up.
    next_tick_ = std::max(next_tick_, std::chrono::steady_clock::now()) + period_;
    if (cells.capture_stop->load()) break;
    if (!co_await switch_monitor()) break;
    co_await change_profile();
    // A viewer that lost its picture (PLI/FIR) gets a key frame even when the
    // screen is static.
    if (a_.sink->take_key_frame_request()) force_keyframe_ = true;
    // Nothing drawn since the last grab: nothing to send, unless a key frame is
    // due. The wait is bounded by a tick so that the cells above are still
    // looked at.
    if (!force_keyframe_ && !unsent_change_ && !co_await change_or_key_frame_request()) {
      timings_->frames.idle();
      timings_->frames.log_if_due(std::chrono::steady_clock::now());
      continue;
    }
    co_await grab_encode_send();
    timings_->frames.log_if_due(std::chrono::steady_clock::now());
    if (consecutive_errors_ >= kMaxConsecutiveErrors) {
      QLOG_ERROR(kTarget, "consecutive capture errors exceeded threshold; loop exiting",
                 log::field("consecutive_errors", consecutive_errors_));
      failure_ = last_error_;
      break;
    }
  }
  (void)co_await run_blocking([this] { return a_.encoder->flush(); });
  (void)co_await a_.capturer->stop();
  if (failure_) co_return failure_report(*failure_);
  co_return std::nullopt;
}

}  // namespace quorin::session
