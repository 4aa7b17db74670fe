#include "backend/refused_identity.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "backend/api_client.hpp"
#include "backend/pairing.hpp"
#include "core/log.hpp"

namespace quorin::backend {
namespace {

using platform::KeyId;

constexpr std::string_view kTarget = "quorin_agent::pairing";
constexpr std::string_view kStays = "fresh enrolment failed; the refused identity stays for now";
constexpr std::string_view kNotStored =
    "the fresh identity could not be stored; the refused identity stays for now";
constexpr std::string_view kNotTaken =
    "the fresh identity was not accepted; the refused identity stays for now";
// The backend's code for a device call that arrived with no client certificate.
constexpr std::string_view kNoCertificateArrived = "MTLS_REQUIRED";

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

// A fresh identity while it is tried: held here, not in the key store.
class PendingIdentity final : public platform::SecureStore {
 public:
  Result<void> set(KeyId id, SecureBuffer value) override {
    entries_.insert_or_assign(id, std::move(value));
    return {};
  }
  Result<std::optional<SecureBuffer>> get(KeyId id) override {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return std::optional<SecureBuffer>();
    return std::optional<SecureBuffer>(SecureBuffer(it->second.span()));
  }
  Result<void> remove(KeyId id) override {
    entries_.erase(id);
    return {};
  }

 private:
  std::map<KeyId, SecureBuffer> entries_;
};

// The entries an enrolment stores, in the order it stores them.
constexpr std::array<KeyId, 6> kEnrolledEntries = {KeyId::IdentityPrivate, KeyId::IdentityPublic,
                                                   KeyId::AgentCert,       KeyId::AgentCertKey,
                                                   KeyId::DeviceId,        KeyId::QuorinId};

using Replacement = IdentityRefusals::Replacement;

// Writes the entries of `fresh` over those of `store`; when one cannot be
// written, puts back what the store held, so it never keeps half of each.
Result<void> store_in_place(platform::SecureStore& store, platform::SecureStore& fresh) {
  std::vector<std::pair<KeyId, std::optional<SecureBuffer>>> held;
  for (KeyId id : kEnrolledEntries) {
    QUORIN_TRY_ASSIGN(auto value, store.get(id));
    held.emplace_back(id, std::move(value));
  }
  for (KeyId id : kEnrolledEntries) {
    QUORIN_TRY_ASSIGN(auto value, fresh.get(id));
    if (!value) continue;
    auto set = store.set(id, std::move(*value));
    if (set) continue;
    for (auto& [entry, before] : held) {
      (void)(before ? store.set(entry, std::move(*before)) : store.remove(entry));
    }
    return set;
  }
  return {};
}

// Enrols a fresh identity beside the stored one, tries it, and stores it in
// place of `refused` only once the server that refused it (`refusing_server`)
// is known to be the backend's own.
Task<Replacement> replace_identity(const ApiConfig& config, platform::SecureStore& store,
                                   const std::string& refused, const AgentError& why,
                                   const std::string& refusing_server) {
  QLOG_WARN(kTarget, "the backend keeps refusing this computer's identity; enrolling afresh",
            log::error(why));
  PendingIdentity fresh;
  auto enrolled = co_await enroll_afresh(config, fresh);
  if (!enrolled) {
    QLOG_WARN(kTarget, kStays, log::error(enrolled.error()));
    co_return Replacement::NotEnrolled;
  }
  auto client = co_await run_blocking([&fresh] { return HttpClient::mtls(fresh); });
  if (!client) {
    QLOG_WARN(kTarget, kStays, log::error(client.error()));
    co_return Replacement::NotEnrolled;
  }
  auto tried = co_await try_session_poll(*client, config, enrolled->deviceId);
  if (!tried) {
    QLOG_WARN(kTarget, kNotTaken, log::error(tried.error()));
    // Refused as well: whoever refuses refuses every identity (a path that
    // cannot carry one, a backend that takes none). Anything else may pass.
    co_return identity_verdict(&tried.error()) == IdentityVerdict::Refused
        ? Replacement::NotAccepted
        : Replacement::NotEnrolled;
  }
  identity_refusals().note(client->identity_fingerprint(), IdentityVerdict::Accepted,
                           client->server_key(), std::chrono::seconds(0));
  if (!identity_refusals().is_backend_server(refusing_server)) {
    // Accepted elsewhere: what refused the old identity is not shown to be the backend.
    QLOG_WARN(kTarget, kNotTaken,
              log::field("reason",
                         "a server other than the one that refused the stored identity "
                         "accepted it"));
    co_return Replacement::NotEnrolled;
  }
  // Only the identity that was refused is replaced: a pairing may have stored
  // another one meanwhile.
  auto written = co_await run_blocking([&]() -> Result<std::optional<std::string>> {
    auto stored = HttpClient::mtls(store);
    if (!stored || stored->identity_fingerprint() != refused) return std::optional<std::string>();
    QUORIN_TRY_ASSIGN(auto previous, store.get_string(KeyId::QuorinId));
    QUORIN_TRY_VOID(store_in_place(store, fresh));
    return std::optional<std::string>(previous.value_or(std::string()));
  });
  if (!written) {
    QLOG_WARN(kTarget, kNotStored, log::error(written.error()));
    co_return Replacement::NotEnrolled;
  }
  if (!*written) co_return Replacement::NotEnrolled;
  QLOG_INFO(kTarget, "enrolled afresh", log::field("device_id", enrolled->deviceId),
            log::field("quorin_id", enrolled->quorinId),
            log::field("previous_quorin_id", **written));
  co_return Replacement::Replaced;
}

}  // namespace

IdentityVerdict identity_verdict(const AgentError* failure) {
  if (failure == nullptr) return IdentityVerdict::Accepted;
  if (const auto* backend = failure->get<AgentError::Backend>()) {
    return backend->status == 401 && backend->code != kNoCertificateArrived
               ? IdentityVerdict::Refused
               : IdentityVerdict::Unknown;
  }
  if (const auto* http = failure->get<AgentError::Http>()) {
    const auto& alert = http->error.tls_alert;
    return alert && refuses_certificate(*alert) ? IdentityVerdict::Refused
                                                : IdentityVerdict::Unknown;
  }
  return IdentityVerdict::Unknown;
}

bool IdentityRefusals::known(std::string_view server_key) const {
  return std::find(backend_servers_.begin(), backend_servers_.end(), server_key) !=
         backend_servers_.end();
}

bool IdentityRefusals::is_backend_server(std::string_view server_key) {
  std::lock_guard lock(mutex_);
  return !server_key.empty() && known(server_key);
}

bool IdentityRefusals::note(std::string_view fingerprint, IdentityVerdict verdict,
                            std::string_view server_key, std::chrono::seconds window) {
  std::lock_guard lock(mutex_);
  if (verdict == IdentityVerdict::Accepted) {
    awaiting_acceptance_ = false;
    if (fingerprint == fingerprint_) refusals_ = 0;
    if (!fingerprint.empty() && !server_key.empty() && !known(server_key)) {
      if (backend_servers_.size() >= kMaxBackendServers) {
        backend_servers_.erase(backend_servers_.begin());
      }
      backend_servers_.emplace_back(server_key);
    }
    return false;
  }
  if (verdict != IdentityVerdict::Refused || fingerprint.empty() || server_key.empty()) {
    return false;
  }
  // Once the backend's servers are known, another one's refusal is not the backend's.
  if (!backend_servers_.empty() && !known(server_key)) return false;
  const auto now = clock_();
  if (fingerprint != fingerprint_ || refusals_ == 0) {
    fingerprint_ = std::string(fingerprint);
    refusals_ = 0;
    first_refusal_ = now;
  }
  ++refusals_;
  if (replacing_ || awaiting_acceptance_ || refusals_ < kRefusalsInARow ||
      now - first_refusal_ < window) {
    return false;
  }
  replacing_ = true;
  return true;
}

void IdentityRefusals::replaced(Replacement outcome) {
  std::lock_guard lock(mutex_);
  replacing_ = false;
  refusals_ = 0;
  awaiting_acceptance_ = outcome == Replacement::NotAccepted;
}

void IdentityRefusals::set_clock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

void IdentityRefusals::reset() {
  std::lock_guard lock(mutex_);
  backend_servers_.clear();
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
  const std::string server_key = client.server_key();
  if (!identity_refusals().note(fingerprint, identity_verdict(failure), server_key,
                                std::chrono::seconds(config.identity_refusal_secs))) {
    co_return;
  }
  // Only the identity that was refused is replaced: a pairing or an enrolment
  // may have stored another one since the call began.
  auto stored = co_await run_blocking([&store] { return HttpClient::mtls(store); });
  if (!stored || stored->identity_fingerprint() != fingerprint) {
    identity_refusals().replaced(Replacement::NotEnrolled);
    co_return;
  }
  identity_refusals().replaced(
      co_await replace_identity(config, store, fingerprint, *failure, server_key));
}

}  // namespace quorin::backend
