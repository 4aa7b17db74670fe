// Renewal of the agent's client certificate once fewer than 31 days remain.
// Called after each successful heartbeat with that cycle's mutual-TLS client.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "backend/http_client.hpp"
#include "backend/identity.hpp"
#include "core/config.hpp"
#include "core/runtime.hpp"
#include "platform/key_store.hpp"

namespace quorin::backend {

inline constexpr std::int64_t kRenewalWindowSeconds = 31 * 86400;  // 2,678,400

struct CertValidity {
  std::int64_t seconds_left = 0;  // truncated toward zero
  std::int64_t days_left = 0;
  bool due = false;  // seconds_left <= 2,678,399
};

// How long the first certificate of `pem` is still valid at `now`. Errors are
// Certificate "cert PEM not UTF-8: {}", "parse PEM: {}", "parse X.509: {}" or
// "invalid not_after: {}".
Result<CertValidity> certificate_validity(std::string_view pem,
                                          std::chrono::system_clock::time_point now);

// True when the certificate was rotated, false when it was not due. Nothing is
// stored unless the new certificate passes check_issued_certificate (errors
// Certificate "renewed certificate: {}"); the pair is then stored so that a stop between any two
// writes still leaves a certificate with its matching key.
Task<Result<bool>> refresh_cert_if_due(
    const ApiConfig& config, platform::SecureStore& store, const HttpClient& client,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quorin::backend
