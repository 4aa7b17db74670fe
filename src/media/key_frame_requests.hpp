// Key-frame requests of one video stream. A viewer that lost a picture NACK
// cannot repair asks with PLI or FIR; each is answered with a key frame, at most
// one per second (a key frame costs many times a P-frame, and a viewer repeats
// its request while it stays frozen). A newly established connection asks once,
// at once: what was sent before it was up never arrived.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace quorin::media {

class KeyFrameRequests {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kMinInterval = std::chrono::seconds(1);

  void picture_lost(Clock::time_point now = Clock::now()) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      loss_reported_ = true;
      if (!last_granted_ || now - *last_granted_ >= kMinInterval) wake = wake_;
    }
    if (wake) wake();
  }
  void connected() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      connect_request_ = true;
      wake = wake_;
    }
    if (wake) wake();
  }

  // Called (on the reporting thread, outside the lock) whenever a request has
  // become one that take() grants at once, so that the encoder need not wait
  // for its next frame time to see it. Must not block.
  void on_due(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }

  // True when the next frame should be a key frame; consumes the request. A loss
  // reported within a second of the last granted key frame waits until the
  // second has passed.
  bool take(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    const bool loss_due =
        loss_reported_ && (!last_granted_ || now - *last_granted_ >= kMinInterval);
    if (!connect_request_ && !loss_due) return false;
    connect_request_ = false;
    loss_reported_ = false;
    last_granted_ = now;
    return true;
  }

 private:
  std::mutex mutex_;
  bool loss_reported_ = false;
  bool connect_request_ = false;
  std::optional<Clock::time_point> last_granted_;
  std::function<void()> wake_;
};

}  // namespace quorin::media
