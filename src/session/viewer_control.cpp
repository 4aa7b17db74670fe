#include "session/viewer_control.hpp"

#include <boost/asio/post.hpp>

namespace quorin::session {

void ViewerControl::attach(std::shared_ptr<remote_control::ViewerInput> input,
                           std::function<void()> end_events) {
  {
    std::lock_guard lock(mutex_);
    if (!is_cut()) {
      input_ = std::move(input);
      end_events_ = std::move(end_events);
      return;
    }
  }
  if (input) input->close();
  if (end_events) end_events();
}

void ViewerControl::cut() {
  std::shared_ptr<remote_control::ViewerInput> input;
  std::function<void()> end_events;
  {
    std::lock_guard lock(mutex_);
    if (is_cut()) return;
    cut_.set();
    input = input_;
    end_events = std::exchange(end_events_, {});
  }
  // Input first: an event taken from the queue just now must find it closed.
  if (input) input->close();
  if (end_events) end_events();
  // The keys and buttons go up as soon as a pool thread is free; the session's
  // own end waits for that too (release_input).
  if (input) {
    if (Runtime* rt = Runtime::current(); rt != nullptr) {
      asio::post(rt->blocking_pool(), [input] { input->release(); });
    }
  }
}

void ViewerControl::release_input() {
  std::shared_ptr<remote_control::ViewerInput> input;
  {
    std::lock_guard lock(mutex_);
    if (!is_cut()) return;
    input = input_;
  }
  if (input) input->release();
}

}  // namespace quorin::session
