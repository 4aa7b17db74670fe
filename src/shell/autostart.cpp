/*
 * Builds an autostart entry for an executable, hands it to the platform layer and turns the
 * outcome into a log event. Finding the running executable can fail before that; this failure goes
 * through the same log function, so callers get no error from either step.
 */
#include "shell/autostart.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/autostart.hpp"

namespace quorin::shell {
namespace {

constexpr std::string_view kTarget = "quorin_agent::autostart";

Result<void> register_executable(const std::filesystem::path& executable) {
  platform::AutostartEntry entry;
  entry.name = std::string(kAutostartName);
  // Unconvertible bytes become U+FFFD, as the path text is shown, not run, elsewhere.
  entry.executable = utf8_lossy(executable.native());
  // Lets a start made by this entry be told apart from one by hand through its command line.
  entry.arguments.emplace_back(kAutostartArgument);
  return platform::register_autostart(entry);
}

void log_outcome(const Result<void>& outcome) {
  if (outcome) {
    QLOG_INFO(kTarget, "autostart registered");
  } else {
    QLOG_WARN(kTarget, "autostart registration failed (non-fatal)", log::error(outcome.error()));
  }
}

}  // namespace

void register_autostart_for(const std::filesystem::path& executable) {
  log_outcome(register_executable(executable));
}

void register_autostart() {
  auto executable = platform::current_executable();
  if (!executable) {
    // Without a path there is nothing to register, so the lookup error is logged as the
    // registration's failure.
    log_outcome(fail(std::move(executable).error()));
    return;
  }
  register_autostart_for(*executable);
}

}  // namespace quorin::shell
