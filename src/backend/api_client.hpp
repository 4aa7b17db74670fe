// One function per backend endpoint. Each sends its request with the client it
// is given (or builds the mutual-TLS client itself for the device calls) and
// reads the answer with read_api_response / read_no_record_response.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/api.hpp"
#include "backend/http_client.hpp"
#include "backend/records.hpp"
#include "core/config.hpp"
#include "core/runtime.hpp"
#include "platform/key_store.hpp"

namespace quorin::backend {

inline constexpr std::string_view kEnrollPath = "/api/devices/enroll";
inline constexpr std::string_view kLoginPath = "/api/auth/login";
inline constexpr std::string_view kPairPath = "/api/agent/pair";
inline constexpr std::string_view kQuickSupportCodePath = "/api/quick-support/code";
inline constexpr std::string_view kHeartbeatPath = "/api/agent/heartbeat";
inline constexpr std::string_view kCertRefreshPath = "/api/agent/cert/refresh";
inline constexpr std::string_view kUpdateCheckPath = "/api/agent/update-check";
inline constexpr std::string_view kSessionPollPath = "/api/agent/sessions/poll";
inline constexpr std::string_view kPendingConsentPath = "/api/agent/sessions/pending-consent";
inline constexpr std::string_view kConsentPath = "/api/agent/sessions/consent";
inline constexpr std::string_view kUnattendedPasswordPath =
    "/api/agent/devices/unattended-password";

Task<Result<EnrollResponse>> post_enroll(const HttpClient& client, const ApiConfig& config,
                                         const EnrollRequest& body);
Task<Result<LoginResponse>> post_login(const HttpClient& client, const ApiConfig& config,
                                       const LoginRequest& body);
Task<Result<PairResponse>> post_pair(const HttpClient& client, const ApiConfig& config,
                                     const PairRequest& body, std::string_view access_token);
Task<Result<QuickSupportCodeResponse>> post_quick_support_code(const HttpClient& client,
                                                               const ApiConfig& config,
                                                               const QuickSupportCodeRequest& body,
                                                               std::string_view access_token);
Task<Result<HeartbeatResponse>> post_heartbeat(const HttpClient& client, const ApiConfig& config,
                                               const HeartbeatRequest& body);
Task<Result<CertRefreshResponse>> post_cert_refresh(const HttpClient& client,
                                                    const ApiConfig& config,
                                                    const CertRefreshRequest& body);

// "/api/agent/update-check?platform={}&channel={}&current={}", values inserted as they are.
std::string update_check_url(const ApiConfig& config, std::string_view platform,
                             std::string_view channel, std::string_view current);
Task<Result<UpdateCheckResponse>> get_update_check(const HttpClient& client,
                                                   const ApiConfig& config,
                                                   std::string_view platform,
                                                   std::string_view channel);

// The session poll for `device_id` as `client` presents itself, its outcome
// noted nowhere: how an identity not stored yet is tried.
Task<Result<SessionPollResponse>> try_session_poll(const HttpClient& client,
                                                   const ApiConfig& config,
                                                   std::string_view device_id);

// The device calls: each reads `device_id`, builds the mutual-TLS client and posts.
// Poll: an absent `device_id` is NotPaired.
Task<Result<SessionPollResponse>> fetch_pending_session(const ApiConfig& config,
                                                        platform::SecureStore& store);
// Pending consent: an absent `device_id` answers an empty list without a request.
Task<Result<std::vector<PendingConsent>>> fetch_pending_consent(const ApiConfig& config,
                                                                platform::SecureStore& store);
// Consent and unattended password: an absent `device_id` is NotPaired; any 2xx is success.
Task<Result<void>> send_consent(const ApiConfig& config, platform::SecureStore& store,
                                std::string_view session_id, bool accept);
Task<Result<void>> send_unattended_password(const ApiConfig& config, platform::SecureStore& store,
                                            const std::optional<std::string>& password);

}  // namespace quorin::backend
