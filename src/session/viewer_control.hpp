// What a session's viewer can still do to this computer, and the end of it.
// The end of a session cuts it before anything else: the controller at the
// moment it tells a session to end (a stop, a failure, a deadline), the
// session task when the session ends by itself (a bye, a closed room). From
// the cut on nothing more of the viewer's input is injected, the events still
// queued for the session are dropped unread (its event loop sees its queue
// end), and the keys and buttons the viewer holds are released on the
// blocking pool. Thread-safe; cut() never blocks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/latch.hpp"
#include "core/runtime.hpp"
#include "remote_control/viewer_input.hpp"

namespace quorin::session {

class ViewerControl {
 public:
  explicit ViewerControl(Executor ex) : cut_(std::move(ex)) {}

  // The session's input (null: it has none) and the end of its event queue,
  // once the session made them; after a cut, both are cut at once.
  void attach(std::shared_ptr<remote_control::ViewerInput> input, std::function<void()> end_events);
  void cut();
  bool is_cut() const { return cut_.is_set(); }
  // Completes at the cut (or when the waiting operation is cancelled).
  Task<void> wait_cut() const { return cut_.wait(); }
  // Blocking (the pool): once cut, waits for an injection under way and
  // releases what the viewer holds. Nothing before the cut.
  void release_input();

 private:
  Latch cut_;
  std::mutex mutex_;
  std::shared_ptr<remote_control::ViewerInput> input_;
  std::function<void()> end_events_;
};

}  // namespace quorin::session
