/*
 * Maps the session status to a name if a session is in progress and refuses the command when there
 * is one. The same name serves as the test and as the log field.
 */
#include "shell/commands/access_lock.hpp"

#include <variant>

#include "core/log.hpp"

namespace quorin::shell {

namespace {

std::string_view in_progress_kind(const session::SessionStatus& status) {
  if (std::holds_alternative<session::status::Connecting>(status)) return "connecting";
  if (std::holds_alternative<session::status::Connected>(status)) return "connected";
  if (std::holds_alternative<session::status::Disconnecting>(status)) return "disconnecting";
  // Empty means not in progress, which covers Idle and Error. A new status alternative also lands
  // here, and so permits changes, until it is named above.
  return {};
}

}  // namespace

Result<void, std::string> check_access_change(std::string_view command,
                                              const session::SessionStatus& status) {
  const std::string_view kind = in_progress_kind(status);
  if (kind.empty()) return {};
  QLOG_WARN("quorin_agent::commands", "access change refused while a session is in progress",
            log::field("command", command), log::field("session", kind));
  return fail(std::string(kAccessLockedText));
}

}  // namespace quorin::shell
