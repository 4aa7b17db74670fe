#include "backend/identity.hpp"
#include "backend/openssl_error.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/base64url.hpp"
#include "core/runtime.hpp"
#include "core/uuid.hpp"
#include "platform/system_info.hpp"

namespace quorin::backend {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

bool random_seed(SecureBuffer& seed) {
  seed = SecureBuffer(32);
  return RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) == 1;
}

bool derive_public(const SecureBuffer& seed, std::array<std::uint8_t, 32>& out) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return false;
  std::size_t len = out.size();
  return EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) == 1 && len == out.size();
}

}  // namespace

std::optional<std::string> read_host_name() { return platform::read_host_name(); }

std::string device_name() { return read_host_name().value_or(std::string(kProductDisplayName)); }

HostDescription describe_host() {
  const auto host = read_host_name();
  return HostDescription{host.value_or(std::string(kProductDisplayName)), host.value_or("unknown"),
                         platform::os_name_text(), platform::os_version_text()};
}

std::string fingerprint_of(std::string_view host, std::string_view os_name, std::string_view guid) {
  std::string input;
  input.reserve(host.size() + os_name.size() + guid.size() + 2);
  input += host;
  input.push_back('\0');
  input += os_name;
  input.push_back('\0');
  input += guid;
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  return base64url_encode(digest);
}

std::string machine_fingerprint() {
  return fingerprint_of(read_host_name().value_or("unknown"), platform::os_name_text(),
                        platform::machine_guid());
}

std::string IdentityKeyPair::public_key_text() const { return base64url_encode(public_key); }

IdentityKeyPair generate_identity_keypair() {
  IdentityKeyPair pair;
  if (!random_seed(pair.seed)) fatal("identity key", "system random source failed");
  if (!derive_public(pair.seed, pair.public_key)) {
    fatal("identity key", "Ed25519 public key derivation failed");
  }
  return pair;
}

SecureBuffer CsrKey::document() const {
  static constexpr std::uint8_t kPrefix[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                             0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  static constexpr std::uint8_t kPublicTag[] = {0x81, 0x21, 0x00};
  SecureBuffer doc;
  doc.reserve(83);
  doc.append(std::span<const std::uint8_t>(kPrefix));
  doc.append(seed.span());
  doc.append(std::span<const std::uint8_t>(kPublicTag));
  doc.append(std::span<const std::uint8_t>(public_key));
  return doc;
}

SecureBuffer CsrKey::to_pem() const {
  const SecureBuffer doc = document();
  // 83 bytes → 112 base64 characters (+1 for the terminator EVP_EncodeBlock writes).
  SecureBuffer b64(4 * ((doc.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(b64.data(), doc.data(), static_cast<int>(doc.size()));
  SecureBuffer pem;
  pem.reserve(160);
  pem.append(std::string_view("-----BEGIN PRIVATE KEY-----\n"));
  for (int i = 0; i < n; i += 64) {
    const int len = std::min(64, n - i);
    pem.append(std::span<const std::uint8_t>(b64.data() + i, static_cast<std::size_t>(len)));
    pem.append(std::string_view("\n"));
  }
  pem.append(std::string_view("-----END PRIVATE KEY-----\n"));
  return pem;
}

Result<CsrKey> generate_csr_key() {
  CsrKey key;
  if (!random_seed(key.seed)) {
    return fail(AgentError::crypto("key pair: system random source failed"));
  }
  if (!derive_public(key.seed, key.public_key)) {
    return fail(AgentError::crypto("key pair: " + openssl_error_text()));
  }
  return key;
}

Result<std::string> build_csr(const CsrKey& key, std::string_view san_label,
                              std::string_view cn_label) {
  ERR_clear_error();
  const auto crypto_fail = [](std::string_view step) {
    return fail(AgentError::crypto(std::string(step) + ": " + openssl_error_text()));
  };
  Pkey pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size()));
  if (!pkey) return crypto_fail("key pair");

  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), &X509_REQ_free);
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return crypto_fail("parameters");
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  const std::string cn = "quorin-agent-" + std::string(cn_label);
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1 ||
      X509_NAME_add_entry_by_NID(name, NID_organizationName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>("Quorin"), 6, -1, 0) != 1) {
    return crypto_fail("parameters");
  }
  const std::string dns = "agent." + std::string(san_label) + ".local";
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(GENERAL_NAMES_new(),
                                                                      &GENERAL_NAMES_free);
  GENERAL_NAME* gen = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!names || gen == nullptr || ia5 == nullptr ||
      ASN1_STRING_set(ia5, dns.data(), static_cast<int>(dns.size())) != 1) {
    GENERAL_NAME_free(gen);
    ASN1_IA5STRING_free(ia5);
    return crypto_fail("parameters");
  }
  GENERAL_NAME_set0_value(gen, GEN_DNS, ia5);
  if (sk_GENERAL_NAME_push(names.get(), gen) == 0) {
    GENERAL_NAME_free(gen);
    return crypto_fail("parameters");
  }
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(
      X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()), &X509_EXTENSION_free);
  if (!ext) return crypto_fail("parameters");
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  if (exts == nullptr || sk_X509_EXTENSION_push(exts, ext.get()) == 0) {
    sk_X509_EXTENSION_free(exts);
    return crypto_fail("parameters");
  }
  const int added = X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_free(exts);  // the extension itself is still owned by `ext`
  if (added != 1) return crypto_fail("parameters");
  if (X509_REQ_set_pubkey(req.get(), pkey.get()) != 1) return crypto_fail("parameters");
  if (X509_REQ_sign(req.get(), pkey.get(), nullptr) <= 0) return crypto_fail("request");

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) return crypto_fail("request PEM");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  if (len <= 0 || data == nullptr) return crypto_fail("request PEM");
  return std::string(data, static_cast<std::size_t>(len));
}

std::string new_label() { return Uuid::random().to_string(); }

Result<Registration> make_registration() {
  Registration r;
  r.identity = generate_identity_keypair();
  r.public_key_text = r.identity.public_key_text();
  QUORIN_TRY_ASSIGN(auto csr_key, generate_csr_key());
  const std::string san_label = new_label();
  const std::string cn_label = new_label();
  QUORIN_TRY_ASSIGN(r.csr_pem, build_csr(csr_key, san_label, cn_label));
  r.csr_key_pem = csr_key.to_pem();
  r.csr_public_key = csr_key.public_key;
  return r;
}

}  // namespace quorin::backend
