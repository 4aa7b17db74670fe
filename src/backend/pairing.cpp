#include "backend/pairing.hpp"

#include <chrono>

#include "backend/api_client.hpp"
#include "backend/identity.hpp"
#include "backend/issued_certificate.hpp"
#include "core/log.hpp"

namespace quorin::backend {
namespace {

using platform::KeyId;

constexpr std::string_view kTarget = "quorin_agent::pairing";

struct RegistrationRequest {
  Registration registration;
  HostDescription host;
  std::string fingerprint;
};

// Keys and request first, then the host description (the order the backend's
// records were designed around; nothing is stored or sent yet).
Task<Result<RegistrationRequest>> prepare_registration() {
  co_return co_await run_blocking([]() -> Result<RegistrationRequest> {
    QUORIN_TRY_ASSIGN(auto registration, make_registration());
    std::string fingerprint = machine_fingerprint();
    return RegistrationRequest{std::move(registration), describe_host(), std::move(fingerprint)};
  });
}

// Writes the pairing entries in order, stopping at the first failure. Nothing
// is written unless the backend's certificate certifies the request key and
// is valid now: a faulty one would fail every device call from then on, with
// nothing that would ever enrol again. Errors Certificate "{what}: {}".
Result<void> store_identity(platform::SecureStore& store, const Registration& registration,
                            std::string_view certificate_pem, std::string_view device_id,
                            std::string_view what) {
  QUORIN_TRY_VOID(check_issued_certificate(certificate_pem, registration.csr_public_key,
                                           std::chrono::system_clock::now(), what));
  QUORIN_TRY_VOID(
      store.set(KeyId::IdentityPrivate, SecureBuffer(registration.identity.seed.span())));
  QUORIN_TRY_VOID(store.set_bytes(KeyId::IdentityPublic, registration.public_key_text));
  QUORIN_TRY_VOID(store.set_bytes(KeyId::AgentCert, certificate_pem));
  QUORIN_TRY_VOID(store.set_bytes(KeyId::AgentCertKey, registration.csr_key_pem.span()));
  QUORIN_TRY_VOID(store.set_bytes(KeyId::DeviceId, device_id));
  return {};
}

struct StoredEnrollment {
  std::optional<std::string> device_id;
  std::optional<std::string> quorin_id;
};

// device_id and quorin_id as stored. A store whose entries no longer open
// (another computer's machine identity, a master secret the store has lost)
// holds no usable enrolment: its unopenable entries are removed, so the
// computer enrols afresh instead of failing at every start.
Result<StoredEnrollment> read_enrollment(platform::SecureStore& store) {
  StoredEnrollment stored;
  auto device_id = store.get_string(KeyId::DeviceId);
  std::optional<AgentError> failure;
  if (device_id) {
    stored.device_id = std::move(*device_id);
    auto quorin_id = store.get_string(KeyId::QuorinId);
    if (quorin_id) {
      stored.quorin_id = std::move(*quorin_id);
      // A pair that cannot be presented (a certificate an earlier version
      // stored unchecked) fails every device call before it is sent: only a
      // fresh enrolment makes the computer reachable again. An absent pair
      // is left to the device calls (NotPaired), as before.
      auto identity = HttpClient::mtls(store);
      if (identity || identity.error().kind() != AgentError::Kind::Certificate) return stored;
      QLOG_WARN(kTarget, "the stored client certificate is unusable; enrolling afresh",
                log::error(identity.error()));
      return StoredEnrollment{};
    }
    failure = std::move(quorin_id).error();
  } else {
    failure = std::move(device_id).error();
  }
  if (!platform::key_store_does_not_open(*failure)) return fail(std::move(*failure));
  QLOG_WARN(kTarget, "the key store does not open on this computer; enrolling afresh",
            log::error(*failure));
  for (KeyId id : platform::kAllKeyIds) {
    auto entry = store.get(id);
    if (!entry && platform::key_store_does_not_open(entry.error())) {
      QUORIN_TRY_VOID(store.remove(id));
    }
  }
  return StoredEnrollment{};
}

}  // namespace

Task<Result<EnrollmentInfo>> enroll_if_needed(const ApiConfig& config,
                                              platform::SecureStore& store) {
  QUORIN_CO_TRY_ASSIGN(auto stored,
                       co_await run_blocking([&store] { return read_enrollment(store); }));
  if (stored.device_id && stored.quorin_id)
    co_return EnrollmentInfo{std::move(*stored.device_id), std::move(*stored.quorin_id)};
  co_return co_await enroll_afresh(config, store);
}

Task<Result<EnrollmentInfo>> enroll_afresh(const ApiConfig& config, platform::SecureStore& store) {
  QUORIN_CO_TRY_ASSIGN(auto client, HttpClient::plain());
  QUORIN_CO_TRY_ASSIGN(auto prepared, co_await prepare_registration());
  const auto& host = prepared.host;
  EnrollRequest request{host.device_name,
                        host.hostname,
                        host.os_name,
                        host.os_version,
                        config.agent_version,
                        prepared.fingerprint,
                        prepared.registration.public_key_text,
                        prepared.registration.csr_pem};
  QUORIN_CO_TRY_ASSIGN(auto answer, co_await post_enroll(client, config, request));
  QUORIN_CO_TRY_VOID(co_await run_blocking([&]() -> Result<void> {
    QUORIN_TRY_VOID(store_identity(store, prepared.registration, answer.agentCertificatePem,
                                   answer.deviceId, "enrolment certificate"));
    return store.set_bytes(KeyId::QuorinId, answer.quorinId);
  }));
  co_return EnrollmentInfo{std::move(answer.deviceId), std::move(answer.quorinId)};
}

Task<Result<SupportCodeResult>> login_and_pair(std::string email, SecureBuffer password,
                                               const ApiConfig& config,
                                               platform::SecureStore& store) {
  QUORIN_CO_TRY_ASSIGN(auto login_client, HttpClient::plain());
  LoginRequest login{std::move(email), std::string(password.view())};
  auto login_answer = co_await post_login(login_client, config, login);
  secure_zero(login.password.data(), login.password.size());
  if (!login_answer) co_return fail(std::move(login_answer).error());
  SecureBuffer access_token(login_answer->accessToken);
  secure_zero(login_answer->accessToken.data(), login_answer->accessToken.size());

  QUORIN_CO_TRY_ASSIGN(auto prepared, co_await prepare_registration());
  const auto& host = prepared.host;
  PairRequest pair{host.device_name,
                   host.hostname,
                   host.os_name,
                   host.os_version,
                   config.agent_version,
                   prepared.fingerprint,
                   prepared.registration.public_key_text,
                   prepared.registration.csr_pem,
                   /*persistentAccessEnabled=*/false};
  QUORIN_CO_TRY_ASSIGN(auto paired,
                       co_await post_pair(login_client, config, pair, access_token.view()));
  QUORIN_CO_TRY_VOID(co_await run_blocking([&]() -> Result<void> {
    return store_identity(store, prepared.registration, paired.agentCertificatePem, paired.deviceId,
                          "pairing certificate");
  }));

  QUORIN_CO_TRY_ASSIGN(auto code_client, HttpClient::plain());
  const QuickSupportCodeRequest code_request{paired.deviceId};
  QUORIN_CO_TRY_ASSIGN(auto code, co_await post_quick_support_code(
                                      code_client, config, code_request, access_token.view()));
  co_return SupportCodeResult{std::move(code.code), std::move(code.expiresAt),
                              std::move(paired.deviceId)};
}

}  // namespace quorin::backend
