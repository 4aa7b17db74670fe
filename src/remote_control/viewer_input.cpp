#include "remote_control/viewer_input.hpp"

namespace quorin::remote_control {

AgentResult<void> ViewerInput::inject(const InputMessage& message,
                                      const platform::MonitorRect& monitor) {
  std::lock_guard lock(mutex_);
  // Looked at under the lock: a release that took the lock first has let go of the sink.
  if (is_closed() || !sink_) return {};
  return dispatch_input(*sink_, message, monitor);
}

void ViewerInput::release() {
  close();
  std::unique_ptr<platform::InputSink> sink;
  {
    std::lock_guard lock(mutex_);
    sink = std::move(sink_);
  }
}

}  // namespace quorin::remote_control
