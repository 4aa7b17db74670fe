// Bodies of the page commands served by the backend services. Each reads the
// configuration afresh and opens the key store; the dispatcher turns a result
// into JSON or the error's display text. The `_with` forms take both explicitly.
#pragma once

#include <optional>
#include <string>

#include "backend/records.hpp"
#include "backend/update.hpp"
#include "core/config.hpp"
#include "core/runtime.hpp"
#include "platform/key_store.hpp"

namespace quorin::backend {

inline constexpr std::string_view kNoSavedSession = "no-saved-session";

Task<Result<EnrollmentInfo>> ensure_enrolled();

// Stores saved_email then saved_password after a success when `remember` is set
// (store failures ignored; a saved login is never deleted here).
Task<Result<SupportCodeResult>> get_support_code(std::string email, std::string password,
                                                 bool remember);
Task<Result<SupportCodeResult>> get_support_code_with(const ApiConfig& config,
                                                      platform::SecureStore& store,
                                                      std::string email, SecureBuffer password,
                                                      bool remember);

// The saved login's flow; without one it fails with the text "no-saved-session"
// (Result's error is then the command's own message, not an AgentError).
struct CommandFailure {
  std::string text;  // what the page receives
};
Task<Result<SupportCodeResult, CommandFailure>> auto_support_code();
Task<Result<SupportCodeResult, CommandFailure>> auto_support_code_with(
    const ApiConfig& config, platform::SecureStore& store);

// Deletes saved_email then saved_password, ignoring failures.
void forget_session();
void forget_session_with(platform::SecureStore& store);

// The download_update flow on the staging folder; what it staged is recorded
// in staged_updates() for install_update.
Task<Result<std::optional<StagedUpdate>>> download_update();

}  // namespace quorin::backend
