// JoinHandle: a spawned task that others can wait for.
//
//   JoinHandle h = spawn_joinable(ex, session_task(...));
//   co_await h.join();        // completes once the task has ended
//
// Dropping the handle leaves the task running (it is detached, as spawn does).
#pragma once

#include "core/cancellation.hpp"
#include "core/runtime.hpp"

namespace quorin {

class JoinHandle {
 public:
  explicit JoinHandle(CancellationSignal done) : done_(std::move(done)) {}
  Task<void> join() const { return done_.wait(); }
  bool finished() const { return done_.is_cancelled(); }

 private:
  CancellationSignal done_;  // fired when the task ends
};

inline JoinHandle spawn_joinable(Executor ex, Task<void> task) {
  CancellationSignal done(ex);
  spawn(ex, [](Task<void> t, CancellationSignal done) -> Task<void> {
    co_await std::move(t);
    done.cancel();
  }(std::move(task), done));
  return JoinHandle(done);
}

}  // namespace quorin
