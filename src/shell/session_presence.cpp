/*
 * Samples the session status on a timer, reduces it to viewed or not, and hands each change to the
 * main thread. The consent check keeps its own memory of request ids, apart from that loop.
 */
#include "shell/session_presence.hpp"

#include <optional>
#include <utility>

namespace quorin::shell {

bool session_is_active(const session::SessionStatus& status) {
  return std::holds_alternative<session::status::Connecting>(status) ||
         std::holds_alternative<session::status::Connected>(status) ||
         std::holds_alternative<session::status::Disconnecting>(status);
}

void show_while_viewed(WindowHost& host, bool active) {
  host.keep_shown(kMainWindowLabel, active);
  if (active) host.reveal(kMainWindowLabel);
}

bool ConsentReveal::take_new(const std::vector<backend::PendingConsent>& pending) {
  std::set<std::string> now;
  for (const auto& request : pending) now.insert(request.sessionId);
  std::lock_guard lock(mutex_);
  bool fresh = false;
  // Compared before revealed_ is replaced: with {a} remembered and {a, b} pending, b makes it
  // true. If only b is pending next, the answer is false and a is forgotten, so a later return of
  // a counts as new.
  for (const auto& id : now) fresh = fresh || revealed_.count(id) == 0;
  revealed_ = std::move(now);
  return fresh;
}

Task<void> watch_session_presence(session::SessionManager manager, WindowHost& host,
                                  std::function<void(bool active)> on_change,
                                  std::chrono::milliseconds period) {
  // Each queued closure shares ownership, so the callback stays alive until the last of them has
  // run.
  auto shared = std::make_shared<std::function<void(bool)>>(std::move(on_change));
  std::optional<bool> shown;
  for (;;) {
    // The state's own short lock only: the manager's lock is held through a
    // whole stop, and the tray must not lag behind it.
    const bool active = session_is_active(manager.status());
    // An empty optional differs from both true and false, so the first reading is reported even
    // when no session is active.
    if (shown != active) {
      shown = active;
      host.post([shared, active] { (*shared)(active); });
    }
    co_await sleep_for(period);
  }
}

}  // namespace quorin::shell
