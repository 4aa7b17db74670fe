// The Windows screen capturer: DXGI desktop duplication behind ScreenCapturer.
// Opening happens on the calling task's thread; each grab moves the Direct3D
// objects onto the blocking pool and back, so no two threads use them at once.
#include <memory>
#include <optional>

#include "platform/capture.hpp"
#include "platform/monitors.hpp"
#include "platform/windows/dxgi_duplication.hpp"

namespace quorin::platform {
namespace {

using Clock = std::chrono::steady_clock;
using windows_impl::DxgiDuplication;
using windows_impl::GrabFailure;

CaptureError to_capture_error(windows_impl::GrabError error) {
  switch (error.kind) {
    case GrabFailure::Timeout:
      return CaptureError::timeout();
    case GrabFailure::Lost:
      // Access goes at a mode change, a desktop switch or a rotation: the
      // desktop changed under the duplication, which the next call opens again.
      count_layout_change();
      return CaptureError{CaptureErrorKind::Changed, std::move(error.error)};
    case GrabFailure::Failed:
      break;
  }
  return CaptureError::failed(std::move(error.error));
}

class DxgiCapturer final : public ScreenCapturer {
 public:
  Task<AgentResult<void>> start(CaptureConfig config) override {
    start_instant_ = Clock::now();
    monitor_index_ = config.monitor_index;
    co_return duplication_->open(monitor_index_);
  }

  Task<Result<CapturedFrame, CaptureError>> next_frame() override {
    if (!duplication_->is_open()) {
      auto opened = duplication_->open(monitor_index_);
      if (!opened) co_return fail(CaptureError::failed(std::move(opened).error()));
    }
    struct Outcome {
      DxgiDuplication* duplication;
      Result<windows_impl::DuplicatedFrame, windows_impl::GrabError> frame;
    };
    // Ownership travels as a plain pointer, not inside the job (see the Linux
    // capturer: the job is destroyed after it has moved its contents on).
    DxgiDuplication* duplication = duplication_.release();
    const auto start = start_instant_;
    auto outcome = co_await run_blocking([duplication, start]() mutable {
      auto frame = duplication->grab(start);
      return Outcome{duplication, std::move(frame)};
    });
    duplication_.reset(outcome.duplication);
    if (!outcome.frame) co_return fail(to_capture_error(std::move(outcome.frame).error()));
    auto& f = *outcome.frame;
    co_return CapturedFrame{FrameBytes{std::move(f.bytes), f.size}, f.timestamp_us, f.width,
                            f.height, f.stride};
  }

  Task<AgentResult<void>> stop() override {
    duplication_->close();
    start_instant_.reset();
    co_return AgentResult<void>{};
  }

 private:
  std::optional<Clock::time_point> start_instant_;
  std::uint64_t monitor_index_ = 0;
  std::unique_ptr<DxgiDuplication> duplication_ = std::make_unique<DxgiDuplication>();
};

}  // namespace

AgentResult<std::unique_ptr<ScreenCapturer>> make_screen_capturer() {
  return std::unique_ptr<ScreenCapturer>(std::make_unique<DxgiCapturer>());
}

}  // namespace quorin::platform
