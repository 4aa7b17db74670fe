#include "backend/refused_identity.hpp"

#include "backend/pairing.hpp"
#include "core/log.hpp"

namespace quorin::backend {
namespace {

constexpr std::string_view kTarget = "quorin_agent::pairing";

// TLS alerts (RFC 8446 B.2) a server sends about the certificate its client
// presented, or about letting that client in at all.
bool refuses_certificate(std::uint8_t alert) {
  switch (alert) {
    case 42:   // bad_certificate
    case 43:   // unsupported_certificate
    case 44:   // certificate_revoked
    case 45:   // certificate_expired
    case 46:   // certificate_unknown
    case 48:   // unknown_ca
    case 49:   // access_denied
    case 116:  // certificate_required
      return true;
    default:
      return false;
  }
}

}  // namespace

IdentityVerdict identity_verdict(const AgentError* failure) {
  if (failure == nullptr) return IdentityVerdict::Accepted;
  if (const auto* backend = failure->get<AgentError::Backend>()) {
    return backend->status == 401 ? IdentityVerdict::Refused : IdentityVerdict::Unknown;
  }
  if (const auto* http = failure->get<AgentError::Http>()) {
    const auto& alert = http->error.tls_alert;
    return alert && refuses_certificate(*alert) ? IdentityVerdict::Refused
                                                : IdentityVerdict::Unknown;
  }
  return IdentityVerdict::Unknown;
}

bool IdentityRefusals::note(std::string_view fingerprint, IdentityVerdict verdict) {
  std::lock_guard lock(mutex_);
  if (verdict == IdentityVerdict::Accepted) {
    awaiting_acceptance_ = false;
    if (fingerprint == fingerprint_) refusals_ = 0;
    return false;
  }
  if (verdict != IdentityVerdict::Refused || fingerprint.empty()) return false;
  const auto now = clock_();
  if (fingerprint != fingerprint_ || refusals_ == 0) {
    fingerprint_ = std::string(fingerprint);
    refusals_ = 0;
    first_refusal_ = now;
  }
  ++refusals_;
  if (replacing_ || awaiting_acceptance_ || refusals_ < kRefusalsInARow ||
      now - first_refusal_ < kRefusalSpan) {
    return false;
  }
  replacing_ = true;
  return true;
}

void IdentityRefusals::replaced(bool enrolled) {
  std::lock_guard lock(mutex_);
  replacing_ = false;
  refusals_ = 0;
  awaiting_acceptance_ = enrolled;
}

void IdentityRefusals::set_clock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

void IdentityRefusals::reset() {
  std::lock_guard lock(mutex_);
  fingerprint_.clear();
  refusals_ = 0;
  replacing_ = false;
  awaiting_acceptance_ = false;
}

IdentityRefusals& identity_refusals() {
  static IdentityRefusals* refusals = new IdentityRefusals();  // never destroyed (see HandlePool)
  return *refusals;
}

Task<void> judge_device_call(const ApiConfig& config, platform::SecureStore& store,
                             const HttpClient& client, const AgentError* failure) {
  const std::string fingerprint(client.identity_fingerprint());
  if (!identity_refusals().note(fingerprint, identity_verdict(failure))) co_return;
  // Only the identity that was refused is replaced: a pairing or an enrolment
  // may have stored another one since the call began.
  auto stored = co_await run_blocking([&store] { return HttpClient::mtls(store); });
  if (!stored || stored->identity_fingerprint() != fingerprint) {
    identity_refusals().replaced(false);
    co_return;
  }
  QLOG_WARN(kTarget, "the backend keeps refusing this computer's identity; enrolling afresh",
            log::error(*failure));
  auto enrolled = co_await enroll_afresh(config, store);
  if (!enrolled) {
    QLOG_WARN(kTarget, "fresh enrolment failed; the refused identity stays for now",
              log::error(enrolled.error()));
  } else {
    QLOG_INFO(kTarget, "enrolled afresh", log::field("device_id", enrolled->deviceId));
  }
  identity_refusals().replaced(enrolled.ok());
}

}  // namespace quorin::backend
