// The capture-and-encode loop: when the screen has changed, at most once per
// tick, it grabs one frame, fits it to the encoder (any screen size: see
// media/picture_fit.hpp), encodes it and writes every encoded frame as one
// sample to the session's video track; a static screen costs no grab once its
// last change went out (a picture the rate control skipped is grabbed again at
// the next tick).
// Between frames it carries out a monitor switch (requested_monitor) and a
// quality-profile change (profile_cell), and makes a frame a key frame when the
// viewer asks for one; three consecutive errors end it, and an end for any
// reason but capture_stop is reported (the session ends then).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "core/sequence.hpp"
#include "media/encoder.hpp"
#include "platform/capture.hpp"
#include "session/quality.hpp"

namespace quorin::session {

// The cells a running session shares with this loop; the loop only reads them.
struct CaptureCells {
  std::shared_ptr<std::atomic<bool>> capture_stop;
  SharedProfileCell profile_cell;
  std::shared_ptr<std::atomic<std::uint64_t>> requested_monitor;
};

// Writes one encoded frame as a media sample of `duration` (the video track).
using SampleWriter = std::function<Result<void>(const media::EncodedFrame& frame,
                                                std::chrono::microseconds duration)>;

// Told why the loop ended when it ended for any reason but capture_stop: a
// video that cannot start or cannot go on.
using CaptureFailed = std::function<void(AgentError error)>;

struct CapturePreparation;  // a set-up running in the background (prepare_capture)

struct CaptureLoopArgs {
  std::unique_ptr<platform::ScreenCapturer> capturer;
  std::unique_ptr<media::VideoEncoder> encoder;
  CaptureCells cells;
  SampleWriter write_sample;
  CaptureFailed failed;  // may be empty
  // True when the viewer needs a key frame (a lost picture, a connection just
  // established); consumes the request. Empty: only the loop's own key frames.
  std::function<bool()> take_key_frame_request;
  // Gets a value whenever take_key_frame_request has become true (senders on
  // other threads use try_send): the loop then stops waiting for its tick or for
  // a change, so that a viewer that just connected gets its key frame at once.
  // None: requests are looked at once per tick.
  std::optional<Channel<bool>> key_frame_wake;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 1;  // the caller raises 0 to 1
  std::uint32_t bitrate_kbps = 0;
  // The session's sequence, where the loop runs (it checks; none: unchecked).
  std::optional<Sequence> sequence;
  // Set by prepare_capture: the monitor the capturer opened and the profile
  // cell's value the encoder was initialised with.
  struct Prepared {
    std::uint64_t monitor = 0;
    std::uint8_t profile = 0;
  };
  std::optional<Prepared> prepared;
  // Set by prepare_capture while its set-up runs, which holds the capturer and
  // the encoder until the loop or release_capture takes them back.
  std::shared_ptr<CapturePreparation> preparation;
};

// The tick: max(1000 / fps, 1) ms from 2 fps up, one second below.
std::chrono::milliseconds capture_tick(std::uint32_t fps);

// Opens the capturer on the requested monitor, initialises the encoder for its
// frames and warms both up (a grab and two encodes) in a task of its own, and
// returns at once: the session answers an offer that is already waiting while
// it runs. The loop waits for it when it starts, and cuts the warm-up short
// then (its own first pictures, encoded while the connection comes up, warm
// the encoder instead). A failure is noted at debug level; the loop then tries
// again itself.
Task<void> prepare_capture(CaptureLoopArgs& args);

// Stops the capturer of a loop that never started, once a set-up still running
// has ended.
Task<void> release_capture(CaptureLoopArgs& args);

// Runs until capture_stop is set or the loop gives up; reports nothing.
Task<void> capture_loop(CaptureLoopArgs args);

}  // namespace quorin::session
