#include "session/capture_loop.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <optional>

#include "core/log.hpp"
#include "media/picture_fit.hpp"

namespace quorin::session {

namespace {

constexpr const char* kTarget = "quorin_agent::session::manager";
constexpr std::uint32_t kMaxConsecutiveErrors = 3;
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

Task<void> capture_loop(CaptureLoopArgs a) {
  const CaptureCells& cells = a.cells;
  std::uint64_t current_monitor = cells.requested_monitor->load();
  if (auto started = co_await a.capturer->start(capture_config(a, current_monitor)); !started) {
    QLOG_WARN(kTarget, "capture start failed; loop exiting", log::error(started.error()));
    report_failure(a, false, started.error());
    co_return;
  }
  // The picture's size and rate come from the session's start arguments; the
  // bitrate is the one of the profile the session reports, so that what the
  // viewer and the status see is what the encoder does.
  std::uint32_t first_bitrate_kbps = a.bitrate_kbps;
  if (const auto profile = profile_from_byte(cells.profile_cell->load()); profile) {
    first_bitrate_kbps = profile_row(*profile).bitrate_kbps();
  }
  const media::EncoderSettings first{a.width, a.height, a.fps, first_bitrate_kbps,
                                     kStartKeyframeInterval};
  if (auto init = co_await run_blocking([&a, first] { return a.encoder->init(first); }); !init) {
    QLOG_WARN(kTarget, "encoder init failed; loop exiting", log::error(init.error()));
    (void)co_await a.capturer->stop();
    report_failure(a, false, init.error());
    co_return;
  }

  const auto period = capture_tick(a.fps);
  const auto sample_duration = std::chrono::microseconds(1'000'000 / std::max(a.fps, 1u));
  std::uint32_t consecutive_errors = 0;
  bool force_keyframe = true;
  std::uint8_t last_profile = cells.profile_cell->load();
  media::PictureFitter fitter;
  bool streamed = false;                 // a sample went out
  std::optional<AgentError> last_error;  // of the errors counted
  std::optional<AgentError> failure;     // why the loop gave up
  asio::steady_timer tick(co_await asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();  // the first tick comes at once

  while (true) {
    if (cells.capture_stop->load()) {
      QLOG_INFO(kTarget, "capture loop cancelled");
      break;
    }
    tick.expires_at(next_tick);
    boost::system::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A late tick pushes the next one a full period on; missed ticks are not made up.
    next_tick = std::max(next_tick, std::chrono::steady_clock::now()) + period;
    if (cells.capture_stop->load()) break;

    // Monitor switch.
    const std::uint64_t requested = cells.requested_monitor->load();
    if (requested != current_monitor) {
      (void)co_await a.capturer->stop();
      auto switched = co_await a.capturer->start(capture_config(a, requested));
      if (switched) {
        QLOG_INFO(kTarget, "capture switched monitor", log::field("monitor", requested));
        current_monitor = requested;
        force_keyframe = true;
      } else {
        QLOG_WARN(kTarget, "monitor switch failed; restoring previous",
                  log::error(switched.error()));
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
        QLOG_INFO(kTarget, "encoder reconfigured", log::display("profile", profile_name(*profile)));
        force_keyframe = true;
        last_profile = p;
      } else {
        QLOG_WARN(kTarget, "encoder reconfigure failed", log::error(init.error()),
                  log::display("profile", profile_name(*profile)));
      }
    }

    auto frame = co_await a.capturer->next_frame();
    if (!frame) {
      if (frame.error().kind == platform::CaptureErrorKind::Timeout) {
        // No new image yet: nothing to send, and a static screen is no error.
        continue;
      }
      QLOG_WARN(kTarget, "capture failed", log::error(frame.error().error));
      last_error = frame.error().error;
      ++consecutive_errors;
    } else {
      // Asked only when there is a picture to make a key frame of.
      if (a.take_key_frame_request && a.take_key_frame_request()) force_keyframe = true;
      const bool key = force_keyframe;
      auto encoded = co_await run_blocking(
          [&a, &frame, &fitter, key] { return a.encoder->encode(fitted(fitter, *frame), key); });
      if (!encoded) {
        QLOG_WARN(kTarget, "encode failed", log::error(encoded.error()));
        last_error = encoded.error();
        ++consecutive_errors;
      } else {
        consecutive_errors = 0;
        force_keyframe = false;
        for (const auto& out : *encoded) {
          auto written = a.write_sample(out, sample_duration);
          if (!written) {
            QLOG_WARN(kTarget, "write_encoded_frame failed", log::error(written.error()));
            last_error = written.error();
            ++consecutive_errors;
            break;  // the rest of this picture is dropped
          }
          streamed = true;
        }
      }
    }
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
