// A session body for the controller's own rules, without media: it records the
// session's link and ends on a stop (ordinary end) or on the session's failure
// latch (the failure's error) or on a bye, as the real session task does; or fails at once;
// or, deaf, ignores both until the test releases it (a stuck session).
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "core/cancellation.hpp"
#include "session/session_controller.hpp"

namespace quorin::session::testing {

class ScriptedRunner {
 public:
  explicit ScriptedRunner(Executor ex) : ex_(ex), release_(ex), bye_(ex) {}
  ~ScriptedRunner() { release(); }

  std::atomic<int> started{0};
  std::atomic<bool> saw_capture_stop{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> fail_at_once{false};
  std::atomic<bool> deaf{false};

  SessionRunner runner() {
    return [this](SessionTaskArgs a) { return body(std::move(a), *this); };
  }
  // The link of the session started last.
  std::shared_ptr<SessionLink> link() {
    std::lock_guard lock(mutex_);
    return link_;
  }
  // Ends a deaf session.
  void release() { release_.cancel(); }
  // Ends the session that runs now ordinarily, as a viewer's bye does; the
  // next session waits for a bye of its own.
  void bye() {
    std::lock_guard lock(mutex_);
    bye_.cancel();
    bye_ = CancellationSignal(ex_);
  }

 private:
  static Task<SessionEnd> body(SessionTaskArgs a, ScriptedRunner& r) {
    using namespace asio::experimental::awaitable_operators;
    ++r.started;
    std::optional<CancellationSignal> bye;
    {
      std::lock_guard lock(r.mutex_);
      r.link_ = a.link;
      bye.emplace(r.bye_);
    }
    if (r.fail_at_once) {
      r.ended = true;
      co_return SessionEnd::failed(
          AgentError::internal("signaling error AuthFailed: bad \"token\""));
    }
    if (r.deaf) {
      co_await r.release_.wait();
      r.ended = true;
      co_return SessionEnd::viewer_bye();
    }
    // 0: a stop value, or the sender went away; 1: the failure latch; 2: a bye.
    auto first = co_await (a.stop.receive() || a.link->cells().failure.wait() || bye->wait());
    r.saw_capture_stop = a.link->cells().capture_stop.load();
    r.ended = true;
    if (first.index() == 1) co_return *a.link->cells().failure.value();
    // A stop value, or the sender went away; or a bye.
    co_return first.index() == 0 ? SessionEnd::local_stop() : SessionEnd::viewer_bye();
  }

  Executor ex_;
  std::mutex mutex_;
  std::shared_ptr<SessionLink> link_;
  CancellationSignal release_;
  CancellationSignal bye_;
};

}  // namespace quorin::session::testing
