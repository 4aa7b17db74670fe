// Screen capture: the picture of one monitor as raw BGRA frames for the encoder.
//
// One task owns a capturer and calls start, wait_for_change, next_frame and
// stop, one at a time; a monitor switch is stop followed by start with another
// index. The grab itself runs on the runtime's blocking pool, so the awaiting
// task never blocks its event-loop thread.
//
//   auto capturer = platform::make_screen_capturer();
//   co_await capturer->start({.monitor_index = 0, .width = 1280, .height = 720, .fps = 30});
//   auto frame = co_await capturer->next_frame();
//   if (!frame && frame.error().temporary()) { /* try again at the next tick */ }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/monitors.hpp"

namespace quorin::platform {

// The argument of `ScreenCapturer::start`. Only `monitor_index` (an index of the
// monitor list, 0 = first) is used: frames come in the monitor's own size and
// pacing is the caller's.
struct CaptureConfig {
  std::uint64_t monitor_index = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
};

// Picture bytes that the encoder reads in place. They may be the capturer's own
// buffer (on X11 the shared-memory segment the server writes into), so they stay
// valid and unchanged only until the capturer's next call (next_frame, start,
// stop) or its end; a consumer that keeps a picture longer copies it.
struct FrameBytes {
  std::shared_ptr<const std::uint8_t[]> bytes;
  std::size_t size = 0;
};

// Rows [begin, end) of a frame.
struct FrameRows {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  friend bool operator==(const FrameRows&, const FrameRows&) = default;
};

// What a grab wrote into a buffer the capturer keeps from frame to frame. A
// consumer that still holds what it made of frame `follows` (by its id) need
// look only at `rows`: every other row is byte for byte as it was in that
// frame. `follows` 0: the whole picture is new.
struct FrameChanges {
  std::uint64_t id = 0;  // this frame's, unique in the process; 0: not told
  std::uint64_t follows = 0;
  std::vector<FrameRows> rows;  // sorted, apart from each other
};

// One grabbed picture: BGRA bytes (blue, green, red, then a fourth byte per
// pixel, which consumers ignore: alpha where the system fills it, padding on
// X11), rows top to bottom, exactly stride × height bytes; each row holds
// 4 × width pixel bytes followed by the row's padding.
struct CapturedFrame {
  FrameBytes data;
  std::uint64_t timestamp_us = 0;  // from the capturer's start; 0 without a start
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  FrameChanges changes = {};

  std::span<const std::uint8_t> bytes() const {
    return data.bytes ? std::span<const std::uint8_t>(data.bytes.get(), data.size)
                      : std::span<const std::uint8_t>();
  }
};

// The size of the frames of an open monitor.
struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Why a grab gave no frame.
enum class CaptureErrorKind : std::uint8_t {
  // No new image yet ("frame timeout"); the capturer stays open. Systems that
  // only hand out changed images report it; X11 always delivers the current one.
  Timeout,
  // The desktop's layout changed under the open monitor (the screen or the
  // monitor resized or moved, monitors came or went, on Windows a mode or
  // desktop switch); the monitor was closed and the next call opens it again,
  // at its new size. No failure: the person at the computer did it.
  Changed,
  // The connection to the display itself is gone (the X server ended); the
  // next call tries to open it again, which fails while there is none.
  Lost,
  Failed,  // anything else; the capturer may work again after stop/start
};

// A failed grab: the kind, which tells a temporary condition from a failure,
// and the AgentError (always Internal) that the capture loop reports.
struct CaptureError {
  CaptureErrorKind kind = CaptureErrorKind::Failed;
  AgentError error = AgentError::internal("");

  static CaptureError timeout() {
    return {CaptureErrorKind::Timeout, AgentError::internal("frame timeout")};
  }
  static CaptureError changed(std::string text) {
    return {CaptureErrorKind::Changed, AgentError::internal(std::move(text))};
  }
  static CaptureError lost(std::string text) {
    return {CaptureErrorKind::Lost, AgentError::internal(std::move(text))};
  }
  static CaptureError failed(AgentError error) {
    return {CaptureErrorKind::Failed, std::move(error)};
  }
  // A later next_frame may well succeed without a restart.
  bool temporary() const noexcept { return kind != CaptureErrorKind::Failed; }

  // Lets QUORIN_CO_TRY propagate it into an AgentResult.
  operator AgentError() const& { return error; }         // NOLINT(google-explicit-constructor)
  operator AgentError() && { return std::move(error); }  // NOLINT(google-explicit-constructor)
};

class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;

  // Records the start instant (frame timestamps count from it, even when the
  // rest fails) and opens the monitor `config.monitor_index`. A failed start
  // leaves a previously opened monitor in place.
  virtual Task<AgentResult<void>> start(CaptureConfig config) = 0;

  // Grabs one frame. Without an open monitor it first opens the one of the last
  // start (index 0 when never started).
  virtual Task<Result<CapturedFrame, CaptureError>> next_frame() = 0;

  // Releases the monitor and clears the start instant; always succeeds.
  virtual Task<AgentResult<void>> stop() = 0;

  // The size the next frames will have, when the open monitor tells it before a
  // grab (so that an encoder can be set up ahead of the first frame).
  virtual std::optional<FrameSize> frame_size() const { return std::nullopt; }

  // Waits, at most `limit`, until the picture may differ from the last grab;
  // false when the limit passed without a change. A capturer that cannot tell
  // answers true at once, and its caller grabs at every tick.
  virtual Task<bool> wait_for_change(std::chrono::steady_clock::duration limit) {
    (void)limit;
    co_return true;
  }

  // The monitor list that start's index refers to, read now: its caller
  // follows a monitor by what it is when the list changes. None when the
  // capturer cannot tell (the caller keeps to the index).
  virtual Task<std::optional<std::vector<MonitorInfo>>> monitors() { co_return std::nullopt; }
};

// The platform's capturer (on Linux: the X display named by DISPLAY, grabbed
// through MIT-SHM). Nothing is opened until start or next_frame.
AgentResult<std::unique_ptr<ScreenCapturer>> make_screen_capturer();

}  // namespace quorin::platform
