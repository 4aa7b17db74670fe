// Bodies of the support-code commands: log in (with the page's login or the
// remembered one), pair this computer to the account and answer a support code.
#pragma once

#include <optional>
#include <string>

#include "backend/records.hpp"
#include "core/config.hpp"
#include "core/json/read.hpp"
#include "core/runtime.hpp"
#include "platform/key_store.hpp"
#include "session/session_status.hpp"

namespace quorin::shell {

struct GetSupportCodeArgs {
  std::string email;
  std::string password;          // wiped once handed to the flow
  std::optional<bool> remember;  // absent or null: false
};

// Both flows pair this computer into an account: they replace its identity
// (and with `remember` the saved login). Refused (nothing sent, nothing
// stored) while `session` is in progress (access_lock.hpp).

// With `remember` true a successful flow stores saved_email, then saved_password
// (write failures ignored). Failures are the flow's AgentError display texts.
Task<Result<backend::SupportCodeResult, std::string>> get_support_code(
    session::SessionStatus session, GetSupportCodeArgs args);
Task<Result<backend::SupportCodeResult, std::string>> get_support_code_with(
    const ApiConfig& config, platform::SecureStore& store, GetSupportCodeArgs args);

// The remembered login's flow; "no-saved-session" without a readable one (no request).
Task<Result<backend::SupportCodeResult, std::string>> auto_support_code(
    session::SessionStatus session);
Task<Result<backend::SupportCodeResult, std::string>> auto_support_code_with(
    const ApiConfig& config, platform::SecureStore& store);

// Forgets the remembered login (saved_email, then saved_password; failures
// ignored). Refused (nothing deleted) while `session` is in progress
// (access_lock.hpp).
Result<void, std::string> forget_saved_login(const session::SessionStatus& session);

}  // namespace quorin::shell

template <>
struct quorin::json::Record<quorin::shell::GetSupportCodeArgs> {
  static constexpr std::string_view description = "struct GetSupportCodeArgs";
  static constexpr auto fields =
      std::make_tuple(required("email", &quorin::shell::GetSupportCodeArgs::email),
                      required("password", &quorin::shell::GetSupportCodeArgs::password),
                      optional("remember", &quorin::shell::GetSupportCodeArgs::remember));
};
