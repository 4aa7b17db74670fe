// The command dispatcher: the one handler the shell calls for every command of
// the page's invoke bridge. Four commands answer at once on the calling (main)
// thread; the other sixteen run as tasks on the runtime. Arguments are read by
// key with the strict JSON reader before a body runs; the shell's own
// rejections name the command and the key.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/plan_tier.hpp"
#include "core/runtime.hpp"
#include "session/manager.hpp"
#include "shell/invoke.hpp"
#include "shell/session_presence.hpp"
#include "shell/window_host.hpp"

namespace quorin::shell {

// The plan-tier slot of managed state: empty from start-up on, read by nobody.
struct PlanTierSlot {
  std::mutex mutex;
  std::optional<backend::PlanTierCache> cache;
};

// What the shell holds for the whole run and commands reach.
struct ManagedState {
  session::SessionManager manager;
  std::shared_ptr<PlanTierSlot> plan_tier = std::make_shared<PlanTierSlot>();
  WindowHost* windows = nullptr;  // for open_viewer, and a request that comes up
  Executor executor;              // where task commands run
  std::shared_ptr<ConsentReveal> consent_reveal = std::make_shared<ConsentReveal>();
};

inline constexpr std::array<std::string_view, 20> kCommandNames = {
    "ensure_enrolled",      "get_quorin_id",       "get_support_code", "auto_support_code",
    "has_saved_session",    "forget_session",      "open_viewer",      "set_unattended_password",
    "poll_pending_consent", "respond_consent",     "start_session",    "stop_session",
    "get_session_status",   "list_monitors",       "start_recording",  "stop_recording",
    "record_consent",       "get_recording_state", "download_update",  "install_update",
};

// Routes one message: inline commands are answered before it returns, task
// commands are started; false (the message dropped) for any other name.
bool invoke_handler(const ManagedState& state, InvokeMessage message);

// The shell's own argument errors.
std::string missing_argument_error(std::string_view command, std::string_view key);
std::string invalid_argument_error(std::string_view command, std::string_view key,
                                   std::string_view reason);

}  // namespace quorin::shell
