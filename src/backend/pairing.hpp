// Enrolment (no account: the page's ensure_enrolled) and login + pairing + a
// support code (under a user's account). Both register fresh keys and a
// certificate request and store what the backend issues.
#pragma once

#include <string>
#include <string_view>

#include "backend/http_client.hpp"
#include "backend/records.hpp"
#include "core/config.hpp"
#include "core/runtime.hpp"
#include "platform/key_store.hpp"

namespace quorin::backend {

// Answers the stored device_id and quorin_id when both are present (no request);
// otherwise enrols (enroll_afresh). A store whose entries no longer open is
// cleared of them, and a stored certificate that does not form a usable
// identity with its key is replaced: both with a WARN, by a fresh enrolment.
Task<Result<EnrollmentInfo>> enroll_if_needed(const ApiConfig& config,
                                              platform::SecureStore& store);

// Enrols whatever is stored: registers fresh keys and stores identity_private,
// identity_public, agent_cert, agent_cert_key, device_id and quorin_id in that
// order. Nothing is stored unless the issued certificate certifies the new
// request key and is valid now (Certificate "enrolment certificate: {}").
Task<Result<EnrollmentInfo>> enroll_afresh(const ApiConfig& config, platform::SecureStore& store);

// Logs in, pairs the computer under the access token (storing identity_private,
// identity_public, agent_cert, agent_cert_key, device_id; never quorin_id) and
// requests a support code for the new device id. A faulty issued certificate
// stores nothing and ends the flow (Certificate "pairing certificate: {}").
Task<Result<SupportCodeResult>> login_and_pair(std::string email, SecureBuffer password,
                                               const ApiConfig& config,
                                               platform::SecureStore& store);

}  // namespace quorin::backend
