// Bodies of the consent-request commands: list the connection requests that
// wait for the local user, and send the user's answer to one of them. Failures
// are the display texts of AgentError.
#pragma once

#include <string>
#include <vector>

#include "backend/records.hpp"
#include "core/config.hpp"
#include "core/json/read.hpp"
#include "core/runtime.hpp"
#include "platform/key_store.hpp"
#include "session/session_status.hpp"

namespace quorin::shell {

struct RespondConsentArgs {
  std::string sessionId;
  bool accept = false;
};

// An unenrolled computer (no device_id) answers an empty list without a request.
Task<Result<std::vector<backend::PendingConsent>, std::string>> poll_pending_consent();
Task<Result<std::vector<backend::PendingConsent>, std::string>> poll_pending_consent_with(
    const ApiConfig& config, platform::SecureStore& store);

// Any 2xx answers null; an unenrolled computer is NotPaired. Refused (nothing
// sent) while `session` is in progress (access_lock.hpp).
Task<Result<void, std::string>> respond_consent(session::SessionStatus session,
                                                RespondConsentArgs args);
Task<Result<void, std::string>> respond_consent_with(const ApiConfig& config,
                                                     platform::SecureStore& store,
                                                     RespondConsentArgs args);

}  // namespace quorin::shell

template <>
struct quorin::json::Record<quorin::shell::RespondConsentArgs> {
  static constexpr std::string_view description = "struct RespondConsentArgs";
  static constexpr auto fields =
      std::make_tuple(required("sessionId", &quorin::shell::RespondConsentArgs::sessionId),
                      required("accept", &quorin::shell::RespondConsentArgs::accept));
};
