#include "backend/cert_refresh.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <ctime>
#include <memory>

#include "backend/api_client.hpp"
#include "backend/identity.hpp"
#include "core/log.hpp"

namespace quorin::backend {
namespace {

constexpr std::string_view kTarget = "quorin_agent::cert_refresh";

std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The first PEM block of `pem` as an X.509 certificate (its label plays no part).
Result<X509Ptr> parse_first_certificate(std::string_view pem) {
  if (auto err = platform::utf8_validation_error(pem)) {
    return fail(AgentError::certificate("cert PEM not UTF-8: " + *err));
  }
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  char* raw_name = nullptr;
  char* raw_header = nullptr;
  unsigned char* raw_data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &raw_name, &raw_header, &raw_data, &len) != 1) {
    return fail(AgentError::certificate("parse PEM: " + openssl_reason()));
  }
  OPENSSL_free(raw_name);
  OPENSSL_free(raw_header);
  const unsigned char* p = raw_data;
  X509Ptr cert(d2i_X509(nullptr, &p, len), &X509_free);
  OPENSSL_free(raw_data);
  if (!cert) return fail(AgentError::certificate("parse X.509: " + openssl_reason()));
  return cert;
}

AgentError renewed_certificate_error(std::string text) {
  return AgentError::certificate("renewed certificate: " + std::move(text));
}

}  // namespace

Result<void> check_renewed_certificate(std::string_view pem, const CsrKey& key,
                                       std::chrono::system_clock::time_point now) {
  auto parsed = parse_first_certificate(pem);
  if (!parsed) {
    const auto* text = parsed.error().get<AgentError::Certificate>();
    return fail(renewed_certificate_error(text != nullptr ? text->text : parsed.error().display()));
  }
  const X509Ptr& cert = *parsed;
  // The certificate must certify the key generated for this request.
  EVP_PKEY* certified = X509_get0_pubkey(cert.get());
  std::array<std::uint8_t, 32> raw{};
  std::size_t raw_len = raw.size();
  if (certified == nullptr || EVP_PKEY_get_base_id(certified) != EVP_PKEY_ED25519 ||
      EVP_PKEY_get_raw_public_key(certified, raw.data(), &raw_len) != 1 || raw_len != raw.size() ||
      raw != key.public_key) {
    ERR_clear_error();
    return fail(renewed_certificate_error("does not match the new key"));
  }
  std::time_t at = std::chrono::system_clock::to_time_t(now);
  // X509_cmp_time: -1 when the time is at or before `at`, 1 when after, 0 on error.
  if (X509_cmp_time(X509_get0_notBefore(cert.get()), &at) != -1) {
    ERR_clear_error();
    return fail(renewed_certificate_error("not valid yet"));
  }
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &at) != 1) {
    ERR_clear_error();
    return fail(renewed_certificate_error("expired"));
  }
  return {};
}

Result<CertValidity> certificate_validity(std::string_view pem,
                                          std::chrono::system_clock::time_point now) {
  QUORIN_TRY_ASSIGN(auto cert, parse_first_certificate(pem));
  const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
  struct tm tm {};
  if (not_after == nullptr || ASN1_TIME_to_tm(not_after, &tm) != 1) {
    return fail(AgentError::certificate("invalid not_after: " + openssl_reason()));
  }
  const std::int64_t not_after_secs = static_cast<std::int64_t>(timegm(&tm));
  const std::int64_t now_us =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::int64_t left_us = not_after_secs * 1'000'000 - now_us;
  CertValidity v;
  v.seconds_left = left_us / 1'000'000;  // C++ division truncates toward zero
  v.days_left = v.seconds_left / 86400;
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
  SecureBuffer key_pem = key.to_pem();
  const CertRefreshRequest request{stored.device_id, csr};
  QUORIN_CO_TRY_ASSIGN(auto answer, co_await post_cert_refresh(client, config, request));

  // Nothing is stored unless the answer certifies the new key and is valid now.
  QUORIN_CO_TRY_VOID(check_renewed_certificate(answer.agentCertificatePem, key, now));

  QUORIN_CO_TRY_VOID(co_await run_blocking([&]() -> Result<void> {
    // The pair first goes into agent_cert as one entry (certificate, then its
    // key): that one write switches to the new pair, and a key inside
    // agent_cert is the one mutual TLS uses. agent_cert_key and then the plain
    // certificate follow; a stop anywhere leaves a matching pair.
    SecureBuffer pair;
    pair.reserve(answer.agentCertificatePem.size() + key_pem.size() + 1);
    pair.append(answer.agentCertificatePem);
    if (pair.empty() || pair.view().back() != '\n') pair.append(std::string_view("\n"));
    pair.append(key_pem.span());
    QUORIN_TRY_VOID(store.set(KeyId::AgentCert, std::move(pair)));
    auto settled = store.set_bytes(KeyId::AgentCertKey, key_pem.span());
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
