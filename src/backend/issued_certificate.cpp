#include "backend/issued_certificate.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <ctime>
#include <string>

#include "backend/openssl_error.hpp"
#include "platform/key_store.hpp"

namespace quorin::backend {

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
    return fail(AgentError::certificate("parse PEM: " + openssl_reason_text()));
  }
  OPENSSL_free(raw_name);
  OPENSSL_free(raw_header);
  const unsigned char* p = raw_data;
  X509Ptr cert(d2i_X509(nullptr, &p, len), &X509_free);
  OPENSSL_free(raw_data);
  if (!cert) return fail(AgentError::certificate("parse X.509: " + openssl_reason_text()));
  return cert;
}

Result<void> check_issued_certificate(std::string_view pem,
                                      const std::array<std::uint8_t, 32>& public_key,
                                      std::chrono::system_clock::time_point now,
                                      std::string_view what) {
  const auto refused = [what](std::string_view text) {
    return fail(AgentError::certificate(std::string(what) + ": " + std::string(text)));
  };
  auto parsed = parse_first_certificate(pem);
  if (!parsed) {
    const auto* text = parsed.error().get<AgentError::Certificate>();
    return refused(text != nullptr ? text->text : parsed.error().display());
  }
  const X509Ptr& cert = *parsed;
  // The certificate must certify the key generated for this request.
  EVP_PKEY* certified = X509_get0_pubkey(cert.get());
  std::array<std::uint8_t, 32> raw{};
  std::size_t raw_len = raw.size();
  if (certified == nullptr || EVP_PKEY_get_base_id(certified) != EVP_PKEY_ED25519 ||
      EVP_PKEY_get_raw_public_key(certified, raw.data(), &raw_len) != 1 || raw_len != raw.size() ||
      raw != public_key) {
    ERR_clear_error();
    return refused("does not match the new key");
  }
  // X509_cmp_time: -1 when the time is at or before `at`, 1 when after, 0 on error.
  const std::time_t late = std::chrono::system_clock::to_time_t(now + kClockSkewAllowance);
  const std::time_t early = std::chrono::system_clock::to_time_t(now - kClockSkewAllowance);
  std::time_t at = late;
  if (X509_cmp_time(X509_get0_notBefore(cert.get()), &at) != -1) {
    ERR_clear_error();
    return refused("not valid yet");
  }
  at = early;
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &at) != 1) {
    ERR_clear_error();
    return refused("expired");
  }
  return {};
}

}  // namespace quorin::backend
