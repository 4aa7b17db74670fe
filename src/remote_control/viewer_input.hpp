// The viewer's way into this desktop: the session's input sink, which the
// session's end closes before anything else.
//
//   auto input = std::make_shared<ViewerInput>(std::move(sink));
//   co_await run_blocking([&] { return input->inject(message, rect); });  // the event loop
//   input->close();                                  // the end: any thread, never blocks
//   co_await run_blocking([&] { input->release(); });  // held keys and buttons up
//
// close() is immediate and final: no injection starts after it, and one under
// way finishes the message it was given. release() waits for that one and
// lets go of the sink, which releases every key and button the viewer still
// holds (platform/input.hpp).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "core/error.hpp"
#include "core/result.hpp"
#include "platform/input.hpp"
#include "platform/monitors.hpp"
#include "remote_control/input_message.hpp"

namespace quorin::remote_control {

class ViewerInput {
 public:
  explicit ViewerInput(std::unique_ptr<platform::InputSink> sink) : sink_(std::move(sink)) {}
  ViewerInput(const ViewerInput&) = delete;
  ViewerInput& operator=(const ViewerInput&) = delete;

  // Blocking (the pool). Injects `message` onto `monitor` unless closed; a
  // closed input injects nothing and reports no error.
  AgentResult<void> inject(const InputMessage& message, const platform::MonitorRect& monitor);
  void close() { closed_.store(true, std::memory_order_release); }
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }
  // Blocking (the pool): closes, then lets go of the sink once no injection is
  // under way. Any number of times.
  void release();

 private:
  std::atomic<bool> closed_{false};
  std::mutex mutex_;  // held for one injection, and for the release
  std::unique_ptr<platform::InputSink> sink_;
};

}  // namespace quorin::remote_control
