// The capture-and-encode loop: when the screen has changed, at most once per
// tick, it grabs one frame, fits it to the encoder (any screen size: see
// media/picture_fit.hpp), encodes it and writes every encoded frame as one
// sample to its sink, the session's video track; a static screen costs no grab
// once its last change went out (a picture the rate control skipped is grabbed
// again at the next tick).
// Between frames it carries out a monitor switch (requested_monitor) and a
// quality-profile change (profile_cell), and makes a frame a key frame when the
// sink asks for one. It follows the desktop: a display that changed or was
// lost is opened again without counting as a failure, and the watched monitor
// is followed by what it is (a removal that shifts the list moves its index; a
// monitor that went gives way to the primary). Three consecutive real failures
// end it, and an end for any reason but capture_stop is its answer (the
// session ends then).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/runtime.hpp"
#include "core/sequence.hpp"
#include "media/encoder.hpp"
#include "media/picture_fit.hpp"
#include "media/video_sink.hpp"
#include "platform/capture.hpp"
#include "platform/monitors.hpp"
#include "session/quality.hpp"

namespace quorin::session {

// The cells a running session shares with this loop. The loop reads them, and
// writes requested_monitor only when the watched monitor moved in the list or
// went (the viewer's next monitor_list shows it).
struct CaptureCells {
  std::shared_ptr<std::atomic<bool>> capture_stop;
  SharedProfileCell profile_cell;
  std::shared_ptr<std::atomic<std::uint64_t>> requested_monitor;
};

struct CaptureLoopArgs {
  std::unique_ptr<platform::ScreenCapturer> capturer;
  std::unique_ptr<media::VideoEncoder> encoder;
  CaptureCells cells;
  std::shared_ptr<const media::VideoSink> sink;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 1;  // the caller raises 0 to 1
  std::uint32_t bitrate_kbps = 0;
  // The session's sequence, where the loop runs (it checks; none: unchecked).
  std::optional<Sequence> sequence;
};

// The tick: max(1000 / fps, 1) ms from 2 fps up, one second below.
std::chrono::milliseconds capture_tick(std::uint32_t fps);

class CaptureLoop {
 public:
  explicit CaptureLoop(CaptureLoopArgs args);
  CaptureLoop(CaptureLoop&&) noexcept;
  CaptureLoop& operator=(CaptureLoop&&) noexcept;
  ~CaptureLoop();

  // Starts the set-up in a task of its own, on the session's sequence (its
  // blocking steps on the blocking pool), and returns at once: it opens the
  // capturer on the requested monitor, initialises the encoder for its frames
  // and warms both up (a grab and two encodes), so that the first frame costs
  // only its grab and encode, while the session waits for the viewer's offer
  // and answers it. The loop may be moved meanwhile: the set-up holds the
  // capturer and the encoder until run or release takes them back. A failure
  // is noted at debug level; run then tries again itself and reports its own.
  Task<void> prepare();

  // Runs until capture_stop is set (none) or the loop gives up: then why, as
  // "video could not start: ..." or "video stopped: ...". It first waits for
  // a set-up still running, which then leaves the rest of its warm-up out.
  Task<std::optional<AgentError>> run();

  // Closes what prepare opened, for a session that ends before run, once a
  // set-up still running has ended (cut short as for run).
  Task<void> release();

 private:
  struct Timings;
  struct SetUp;
  static Task<void> set_up(std::shared_ptr<SetUp> held, bool background);
  static Task<void> warm_up(SetUp& s);
  std::shared_ptr<SetUp> stage();
  void take_back(SetUp& s);
  Task<void> take_back_preparation();
  Task<bool> open();
  Task<void> learn_watched();
  Task<bool> tick_or_key_frame_request(asio::steady_timer& tick);
  Task<bool> change_or_key_frame_request();
  // The steps of one tick; false: the loop gives up (failure_ says why).
  Task<bool> switch_monitor();
  Task<void> change_profile();
  Task<bool> follow_screen(const platform::CaptureError& error);
  Task<void> grab_encode_send();
  void count_error(AgentError error);
  AgentError failure_report(const AgentError& cause) const;

  CaptureLoopArgs a_;
  std::chrono::milliseconds period_;
  std::chrono::microseconds sample_duration_;
  bool prepared_ = false;
  std::uint64_t monitor_ = 0;                         // the one the capturer has open
  std::optional<platform::MonitorIdentity> watched_;  // what that monitor is
  std::uint8_t profile_ = 0;                          // the encoder's
  std::uint32_t consecutive_errors_ = 0;
  bool force_keyframe_ = true;
  // The rate control skipped the last picture: what it showed has not reached
  // the viewer, so the next tick grabs again even when nothing was drawn since.
  bool unsent_change_ = false;
  bool streamed_ = false;                                         // a sample went out
  std::optional<AgentError> last_error_;                          // of the errors counted
  std::optional<AgentError> failure_;                             // why the loop gave up
  std::optional<std::chrono::steady_clock::time_point> lost_at_;  // the display connection's loss
  std::optional<std::uint64_t> failed_switch_;  // the index whose switch failed last
  std::chrono::steady_clock::time_point retry_switch_at_{};
  std::chrono::steady_clock::time_point next_tick_{};
  media::PictureFitter fitter_;
  std::unique_ptr<Timings> timings_;
  std::shared_ptr<SetUp> preparation_;  // prepare's, until run or release takes it back
};

}  // namespace quorin::session
