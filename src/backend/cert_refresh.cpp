/*
 * Renews the stored client certificate when it is close to expiry. certificate_validity works out
 * the time left; if renewal is due, refresh_cert_if_due makes a new key and signing request, posts
 * it over the client it was given, checks the answer against the new key and only then writes to
 * the store. The order of the store writes matters, because the certificate and key have to match
 * at every point in between.
 */
#include "backend/cert_refresh.hpp"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>

#include "backend/api_client.hpp"
#include "backend/identity.hpp"
#include "backend/issued_certificate.hpp"
#include "backend/openssl_error.hpp"
#include "core/log.hpp"

namespace quorin::backend {
namespace {

constexpr std::string_view kTarget = "quorin_agent::cert_refresh";

}  // namespace

Result<CertValidity> certificate_validity(std::string_view pem,
                                          std::chrono::system_clock::time_point now) {
  QUORIN_TRY_ASSIGN(auto cert, parse_first_certificate(pem));
  // The pointer belongs to `cert` and is not freed here. The null test below has to come first,
  // since ASN1_TIME_to_tm takes a null time to mean the current time.
  const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
  struct tm tm {};
  if (not_after == nullptr || ASN1_TIME_to_tm(not_after, &tm) != 1) {
    return fail(AgentError::certificate("invalid not_after: " + openssl_reason_text()));
  }
  // timegm reads the fields as UTC, which is what the certificate states; mktime would shift the
  // expiry by the local time zone.
  const std::int64_t not_after_secs = static_cast<std::int64_t>(timegm(&tm));
  const std::int64_t now_us =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Microseconds keep the fraction of `now` until the division: half a second past expiry is
  // -500,000 and gives 0 seconds left, two seconds past gives -2.
  const std::int64_t left_us = not_after_secs * 1'000'000 - now_us;
  CertValidity v;
  v.seconds_left = left_us / 1'000'000;  // C++ division truncates toward zero
  v.days_left = v.seconds_left / 86400;
  // Exactly 31 days left is 2,678,400 seconds and not yet due; one second less is due, with
  // days_left at 30. An expired certificate is due as well.
  v.due = v.seconds_left <= kRenewalWindowSeconds - 1;
  return v;
}

Task<Result<bool>> refresh_cert_if_due(const ApiConfig& config, platform::SecureStore& store,
                                       const HttpClient& client,
                                       std::chrono::system_clock::time_point now) {
  using platform::KeyId;
  struct Stored {
    std::string device_id;
    SecureBuffer cert;
  };
  // Both entries are read in one blocking job, and either one missing means NotPaired. The
  // certificate entry may also hold a key after the certificate, which is why only its first
  // certificate is examined.
  QUORIN_CO_TRY_ASSIGN(auto stored, co_await run_blocking([&store]() -> Result<Stored> {
                         QUORIN_TRY_ASSIGN(auto id, store.get_string(KeyId::DeviceId));
                         if (!id) return fail(AgentError::not_paired());
                         QUORIN_TRY_ASSIGN(auto cert, store.get(KeyId::AgentCert));
                         if (!cert) return fail(AgentError::not_paired());
                         return Stored{std::move(*id), std::move(*cert)};
                       }));
  QUORIN_CO_TRY_ASSIGN(auto validity, certificate_validity(stored.cert.view(), now));
  if (!validity.due) co_return false;

  QLOG_INFO(kTarget, "cert refresh threshold reached; rotating",
            log::field("days_remaining", validity.days_left),
            log::field("device_id", stored.device_id));
  QUORIN_CO_TRY_ASSIGN(auto key, generate_csr_key());
  QUORIN_CO_TRY_ASSIGN(auto csr, build_csr(key, stored.device_id, stored.device_id));
  // The new key exists only in this coroutine until the answer is checked, so a failed request or
  // check leaves the store as it was.
  SecureBuffer key_pem = key.to_pem();
  const CertRefreshRequest request{stored.device_id, csr};
  QUORIN_CO_TRY_ASSIGN(auto answer, co_await post_cert_refresh(client, config, request));

  // Nothing is stored unless the answer certifies the new key and is valid now.
  QUORIN_CO_TRY_VOID(check_issued_certificate(answer.agentCertificatePem, key.public_key, now,
                                              "renewed certificate"));

  // Capturing by reference works because this coroutine stays suspended, with its locals alive,
  // until the job is done.
  QUORIN_CO_TRY_VOID(co_await run_blocking([&]() -> Result<void> {
    // The pair first goes into agent_cert as one entry (certificate, then its
    // key): that one write switches to the new pair, and a key inside
    // agent_cert is the one mutual TLS uses. agent_cert_key and then the plain
    // certificate follow; a stop anywhere leaves a matching pair.
    SecureBuffer pair;
    pair.reserve(answer.agentCertificatePem.size() + key_pem.size() + 1);
    pair.append(answer.agentCertificatePem);
    // Without a line break the certificate's END line and the key's BEGIN line would run together.
    // The empty test guards back().
    if (pair.empty() || pair.view().back() != '\n') pair.append(std::string_view("\n"));
    pair.append(key_pem.span());
    QUORIN_TRY_VOID(store.set(KeyId::AgentCert, std::move(pair)));
    auto settled = store.set_bytes(KeyId::AgentCertKey, key_pem.span());
    // Written only if the key write succeeded: the plain certificate drops the key from
    // agent_cert, so it needs the new key in agent_cert_key. If either write fails, the rotation
    // still counts as done, as the first write holds the full pair.
    if (settled) settled = store.set_bytes(KeyId::AgentCert, answer.agentCertificatePem);
    if (!settled) {
      QLOG_WARN(kTarget, "renewed key stored with its certificate only",
                log::error(settled.error()));
    }
    return {};
  }));
  QLOG_INFO(kTarget, "cert rotated successfully", log::field("expires_at", answer.expiresAt),
            log::field("fingerprint", answer.agentCertificateFingerprint));
  co_return true;
}

}  // namespace quorin::backend
