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

// What a loop that gave up reports: whether a picture ever went out tells a
// video that could not start from one that stopped.
void report_failure(const CaptureLoopArgs& a, bool streamed, const AgentError& cause) {
  if (!a.failed) return;
  const auto* internal = cause.get<AgentError::Internal>();
  a.failed(AgentError::internal(
      fmt::format("{}: {}", streamed ? "video stopped" : "video could not start",
                  internal != nullptr ? internal->text : cause.display())));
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

// Takes a key-frame request the loop was woken for; false when an earlier
// look took it already.
bool take_woken_request(const CaptureLoopArgs& a) {
  return a.take_key_frame_request && a.take_key_frame_request();
}

// Waits for the tick; true when a key-frame request came first (taken then).
Task<bool> tick_or_key_frame_request(asio::steady_timer& tick, const CaptureLoopArgs& a) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  while (a.key_frame_wake) {
    auto woke = co_await (tick.async_wait(asio::redirect_error(asio::use_awaitable, ec)) ||
                          a.key_frame_wake->receive());
    if (woke.index() == 0) co_return false;
    if (!std::get<1>(woke)) break;  // closed: no more wake-ups
    if (take_woken_request(a)) co_return true;
  }
  co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return false;
}

// wait_for_change, which a key-frame request also ends (true, and taken then).
Task<bool> change_or_key_frame_request(CaptureLoopArgs& a, std::chrono::milliseconds limit,
                                       bool& force_keyframe) {
  using namespace asio::experimental::awaitable_operators;
  if (!a.key_frame_wake) co_return co_await a.capturer->wait_for_change(limit);
  auto woke = co_await (a.capturer->wait_for_change(limit) || a.key_frame_wake->receive());
  if (woke.index() == 0) co_return std::get<0>(woke);
  force_keyframe = take_woken_request(a);
  co_return force_keyframe;
}

// Flushes (frames dropped, error ignored), then stops the capturer.
Task<void> shut_down(CaptureLoopArgs& a) {
  (void)co_await run_blocking([&a] { return a.encoder->flush(); });
  (void)co_await a.capturer->stop();
}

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
Task<void> warm_up(CaptureLoopArgs& a, const std::atomic<bool>& hurry) {
  const auto started = std::chrono::steady_clock::now();
  if (hurry.load()) {
    QLOG_DEBUG(kTarget, "capture warm-up left out; the loop is waiting");
    co_return;
  }
  auto frame = co_await a.capturer->next_frame();
  if (!frame) co_return;  // the loop reports what goes on failing
  const std::uint64_t grab_us = micros_since(started);
  media::PictureFitter fitter;
  std::uint64_t encode_us[2] = {0, 0};
  std::size_t bytes[2] = {0, 0};
  bool key = true;
  bool encoded = true;
  int encodes = 0;
  for (int i = 0; i < 2 && encoded && !hurry.load(); ++i, ++encodes) {
    const auto encode_started = std::chrono::steady_clock::now();
    auto pictures = co_await run_blocking(
        [&a, &frame, &fitter] { return a.encoder->encode(fitted(fitter, *frame), true); });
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

// The loop reports a failure as its end; ahead of the answer it is only noted,
// since the loop tries again.
Task<bool> prepare(CaptureLoopArgs& a, bool loop_exits, const std::atomic<bool>* hurry = nullptr) {
  const auto report = [loop_exits](const char* text, const AgentError& error) {
    if (loop_exits) {
      QLOG_WARN(kTarget, text, log::error(error));
    } else {
      QLOG_DEBUG(kTarget, "capture not ready before the answer", log::error(error));
    }
  };
  const CaptureCells& cells = a.cells;
  const std::uint64_t monitor = cells.requested_monitor->load();
  const auto began = std::chrono::steady_clock::now();
  if (auto started = co_await a.capturer->start(capture_config(a, monitor)); !started) {
    report("capture start failed; loop exiting", started.error());
    if (loop_exits) report_failure(a, false, started.error());
    co_return false;
  }
  // The picture's size and rate come from the session's start arguments; the
  // bitrate is the one of the profile the session reports, so that what the
  // viewer and the status see is what the encoder does.
  std::uint32_t first_bitrate_kbps = a.bitrate_kbps;
  const std::uint8_t first_profile = cells.profile_cell->load();
  if (const auto profile = profile_from_byte(first_profile); profile) {
    first_bitrate_kbps = profile_row(*profile).bitrate_kbps();
  }
  const media::EncoderSettings first{a.width, a.height, a.fps, first_bitrate_kbps,
                                     kStartKeyframeInterval};
  // The encoder is set up for the monitor's frames now, not at the first encode.
  const auto size = a.capturer->frame_size();
  const std::uint64_t start_us = micros_since(began);
  const auto init_began = std::chrono::steady_clock::now();
  auto init = co_await run_blocking([&a, first, size]() -> Result<void> {
    if (auto made = a.encoder->init(first); !made) return made;
    if (!size) return Result<void>();
    // Set up for the picture the encoder will get: the monitor's image fitted.
    const media::PictureFit fit = media::fit_picture(size->width, size->height);
    return a.encoder->prepare(fit.width, fit.height);
  });
  if (!init) {
    report("encoder init failed; loop exiting", init.error());
    (void)co_await a.capturer->stop();
    if (loop_exits) report_failure(a, false, init.error());
    co_return false;
  }
  const std::uint64_t init_us = micros_since(init_began);
  const auto warm_up_began = std::chrono::steady_clock::now();
  if (hurry != nullptr) co_await warm_up(a, *hurry);
  QLOG_DEBUG(kTarget, "capture and encoder ready", log::field("monitor", monitor),
             log::field("width", size ? size->width : 0),
             log::field("height", size ? size->height : 0), log::field("start_us", start_us),
             log::field("init_us", init_us), log::field("warm_up_us", micros_since(warm_up_began)));
  a.prepared = CaptureLoopArgs::Prepared{monitor, first_profile};
  co_return true;
}

}  // namespace

// The set-up of prepare_capture: its own arguments, which hold the capturer and
// the encoder meanwhile (the session's move into the loop as it answers).
struct CapturePreparation {
  CaptureLoopArgs staged;
  std::optional<JoinHandle> done;
  std::atomic<bool> hurry{false};  // the loop waits for it: no more warm-up
};

namespace {

// What a set-up in the background held, taken back once it has ended.
Task<void> take_back(CaptureLoopArgs& a) {
  if (!a.preparation) co_return;
  const std::shared_ptr<CapturePreparation> preparation = std::move(a.preparation);
  preparation->hurry.store(true);
  co_await preparation->done->join();
  a.capturer = std::move(preparation->staged.capturer);
  a.encoder = std::move(preparation->staged.encoder);
  a.prepared = preparation->staged.prepared;
}

}  // namespace

Task<void> prepare_capture(CaptureLoopArgs& a) {
  auto preparation = std::make_shared<CapturePreparation>();
  CaptureLoopArgs& staged = preparation->staged;
  staged.capturer = std::move(a.capturer);
  staged.encoder = std::move(a.encoder);
  staged.cells = a.cells;
  staged.width = a.width;
  staged.height = a.height;
  staged.fps = a.fps;
  staged.bitrate_kbps = a.bitrate_kbps;
  preparation->done = spawn_joinable(co_await asio::this_coro::executor,
                                     [](std::shared_ptr<CapturePreparation> p) -> Task<void> {
                                       (void)co_await prepare(p->staged, false, &p->hurry);
                                     }(preparation));
  a.preparation = std::move(preparation);
}

Task<void> release_capture(CaptureLoopArgs& a) {
  co_await take_back(a);
  if (a.capturer) (void)co_await a.capturer->stop();
}

Task<void> capture_loop(CaptureLoopArgs a) {
  if (a.sequence) a.sequence->check();
  const CaptureCells& cells = a.cells;
  co_await take_back(a);
  if (!a.prepared && !co_await prepare(a, true)) co_return;
  std::uint64_t current_monitor = a.prepared->monitor;

  const auto period = capture_tick(a.fps);
  const auto sample_duration = std::chrono::microseconds(1'000'000 / std::max(a.fps, 1u));
  std::uint32_t consecutive_errors = 0;
  bool force_keyframe = true;
  // The rate control skipped the last picture: what it showed has not reached
  // the viewer, so the next tick grabs again even when nothing was drawn since.
  bool unsent_change = false;
  std::uint8_t last_profile = a.prepared->profile;
  media::PictureFitter fitter;
  bool streamed = false;                 // a sample went out
  std::optional<AgentError> last_error;  // of the errors counted
  std::optional<AgentError> failure;     // why the loop gave up
  asio::steady_timer tick(co_await asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();  // the first tick comes at once
  FrameTimings timings;
  std::optional<std::uint64_t> failed_switch;  // the index whose switch failed last
  auto retry_switch_at = std::chrono::steady_clock::time_point{};

  while (true) {
    if (cells.capture_stop->load()) {
      QLOG_INFO(kTarget, "capture loop cancelled");
      break;
    }
    tick.expires_at(next_tick);
    if (co_await tick_or_key_frame_request(tick, a)) force_keyframe = true;
    // A late tick pushes the next one a full period on; missed ticks are not made up.
    next_tick = std::max(next_tick, std::chrono::steady_clock::now()) + period;
    if (cells.capture_stop->load()) break;

    // Monitor switch.
    const std::uint64_t requested = cells.requested_monitor->load();
    if (requested != current_monitor &&
        (failed_switch != requested || std::chrono::steady_clock::now() >= retry_switch_at)) {
      (void)co_await a.capturer->stop();
      auto switched = co_await a.capturer->start(capture_config(a, requested));
      if (switched) {
        QLOG_INFO_LIMITED(kTarget, "capture switched monitor", log::field("monitor", requested));
        current_monitor = requested;
        force_keyframe = true;
        failed_switch.reset();
      } else {
        QLOG_WARN(kTarget, "monitor switch failed; restoring previous",
                  log::error(switched.error()));
        failed_switch = requested;
        retry_switch_at = std::chrono::steady_clock::now() + kSwitchRetry;
        if (auto restored = co_await a.capturer->start(capture_config(a, current_monitor));
            !restored) {
          QLOG_ERROR(kTarget, "could not restore capture after failed switch; exiting");
          failure = restored.error();
          break;
        }
      }
    }

    // Profile change.
    const std::uint8_t p = cells.profile_cell->load();
    if (const auto profile = profile_from_byte(p); profile && p != last_profile) {
      const auto settings = profile_settings(profile_row(*profile));
      auto init = co_await run_blocking([&a, settings] { return a.encoder->init(settings); });
      if (init) {
        QLOG_INFO_LIMITED(kTarget, "encoder reconfigured",
                          log::display("profile", profile_name(*profile)));
        force_keyframe = true;
        last_profile = p;
      } else {
        QLOG_WARN(kTarget, "encoder reconfigure failed", log::error(init.error()),
                  log::display("profile", profile_name(*profile)));
      }
    }

    // A viewer that lost its picture (PLI/FIR) gets a key frame even when the
    // screen is static.
    if (a.take_key_frame_request && a.take_key_frame_request()) force_keyframe = true;
    // Nothing drawn since the last grab: nothing to send, unless a key frame is
    // due. The wait is bounded by a tick so that the cells above are still
    // looked at.
    if (!force_keyframe && !unsent_change &&
        !co_await change_or_key_frame_request(a, period, force_keyframe)) {
      timings.idle();
      timings.log_if_due(std::chrono::steady_clock::now());
      continue;
    }
    const auto grab_start = std::chrono::steady_clock::now();
    // The next grab comes a full tick after this one at the earliest.
    next_tick = std::max(next_tick, grab_start + period);
    auto frame = co_await a.capturer->next_frame();
    const auto grabbed = std::chrono::steady_clock::now();
    if (!frame) {
      if (frame.error().kind == platform::CaptureErrorKind::Timeout) {
        // No new image yet: nothing to send, and a static screen is no error.
        continue;
      }
      if (frame.error().kind == platform::CaptureErrorKind::Changed) {
        // The screen or monitor changed size: the capturer opens it again at
        // the next grab and the encoder follows the frames' size; no failure.
        QLOG_INFO_LIMITED(kTarget, "display changed; capture reopens",
                          log::error(frame.error().error));
        force_keyframe = true;
        continue;
      }
      QLOG_WARN(kTarget, "capture failed", log::error(frame.error().error));
      last_error = frame.error().error;
      ++consecutive_errors;
    } else {
      const bool key = force_keyframe;
      auto encoded = co_await run_blocking(
          [&a, &frame, &fitter, key] { return a.encoder->encode(fitted(fitter, *frame), key); });
      if (encoded && !streamed) {
        // The session's first picture, for its start-up time (tools/latency).
        const auto [bytes, key] = picture_summary(*encoded);
        QLOG_DEBUG(kTarget, "first picture encoded", log::field("encode_us", micros_since(grabbed)),
                   log::field("key_frame", key), log::field("bytes", bytes));
      }
      if (!encoded) {
        QLOG_WARN(kTarget, "encode failed", log::error(encoded.error()));
        last_error = encoded.error();
        ++consecutive_errors;
      } else {
        timings.add(grabbed - grab_start, std::chrono::steady_clock::now() - grabbed);
        if (encoded->empty()) timings.skipped();
        unsent_change = encoded->empty();
        consecutive_errors = 0;
        force_keyframe = false;
        for (const auto& out : *encoded) {
          auto written = a.write_sample(out, sample_duration);
          if (!written) {
            QLOG_WARN(kTarget, "write_encoded_frame failed", log::error(written.error()));
            last_error = written.error();
            unsent_change = true;
            ++consecutive_errors;
            break;  // the rest of this picture is dropped
          }
          streamed = true;
        }
      }
    }
    timings.log_if_due(std::chrono::steady_clock::now());
    if (consecutive_errors >= kMaxConsecutiveErrors) {
      QLOG_ERROR(kTarget, "consecutive capture errors exceeded threshold; loop exiting",
                 log::field("consecutive_errors", consecutive_errors));
      failure = last_error;
      break;
    }
  }
  co_await shut_down(a);
  if (failure) report_failure(a, streamed, *failure);
}

}  // namespace quorin::session
