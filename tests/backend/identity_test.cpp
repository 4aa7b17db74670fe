#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "backend/identity.hpp"
#include "core/base64url.hpp"

namespace quorin::backend {
namespace {

TEST(IdentityKeyTest, PublicKeyTextIsUnpaddedBase64UrlOfTheDerivedKey) {
  for (int i = 0; i < 20; ++i) {
    const auto pair = generate_identity_keypair();
    ASSERT_EQ(pair.seed.size(), 32u);
    const auto text = pair.public_key_text();
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    // The public key is the one OpenSSL derives from the seed.
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, pair.seed.data(), 32);
    ASSERT_NE(key, nullptr);
    std::uint8_t pub[32];
    std::size_t len = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, pub, &len), 1);
    EVP_PKEY_free(key);
    EXPECT_EQ(text, base64url_encode(std::span<const std::uint8_t>(pub, 32)));
  }
  EXPECT_NE(generate_identity_keypair().public_key_text(),
            generate_identity_keypair().public_key_text());
}

TEST(CsrKeyTest, DocumentIsThe83BytePkcs8V2Form) {
  auto key = generate_csr_key();
  ASSERT_TRUE(key.ok());
  const auto doc = key->document();
  ASSERT_EQ(doc.size(), 83u);
  const std::uint8_t prefix[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                 0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  EXPECT_TRUE(std::equal(std::begin(prefix), std::end(prefix), doc.data()));
  EXPECT_TRUE(std::equal(key->seed.data(), key->seed.data() + 32, doc.data() + 16));
  EXPECT_EQ(doc.data()[48], 0x81);
  EXPECT_EQ(doc.data()[49], 0x21);
  EXPECT_EQ(doc.data()[50], 0x00);
  EXPECT_TRUE(std::equal(key->public_key.begin(), key->public_key.end(), doc.data() + 51));

  // The PEM form is that document in base64 between the private-key lines.
  const auto pem = key->to_pem();
  const std::string text(pem.view());
  const std::string head = "-----BEGIN PRIVATE KEY-----\n";
  const std::string foot = "-----END PRIVATE KEY-----\n";
  ASSERT_EQ(text.rfind(head, 0), 0u);
  ASSERT_EQ(text.substr(text.size() - foot.size()), foot);
  std::string b64 = text.substr(head.size(), text.size() - head.size() - foot.size());
  b64.erase(std::remove(b64.begin(), b64.end(), '\n'), b64.end());
  std::uint8_t decoded[120];
  const int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  ASSERT_GE(n, 83);  // EVP_DecodeBlock counts the padding bytes too
  EXPECT_TRUE(std::equal(doc.data(), doc.data() + 83, decoded));
}

std::string entry_text(X509_NAME* name, int nid, int* type) {
  const int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  *type = ASN1_STRING_type(s);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

TEST(CsrTest, CarriesTheTwoNamesTheOneSanAndAValidSignature) {
  auto key = generate_csr_key();
  ASSERT_TRUE(key.ok());
  auto pem = build_csr(*key, "san-label", "cn-label");
  ASSERT_TRUE(pem.ok()) << pem.error().display();
  EXPECT_EQ(pem->rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);

  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(req, nullptr);
  X509_NAME* subject = X509_REQ_get_subject_name(req);
  EXPECT_EQ(X509_NAME_entry_count(subject), 2);
  int type = 0;
  EXPECT_EQ(entry_text(subject, NID_commonName, &type), "quorin-agent-cn-label");
  EXPECT_EQ(type, V_ASN1_UTF8STRING);
  EXPECT_EQ(entry_text(subject, NID_organizationName, &type), "Quorin");
  EXPECT_EQ(type, V_ASN1_UTF8STRING);
  // Common name comes first.
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))),
            NID_commonName);

  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  ASSERT_NE(exts, nullptr);
  ASSERT_EQ(sk_X509_EXTENSION_num(exts), 1);
  auto* names =
      static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* gen = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(gen->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gen->d.dNSName))),
            "agent.san-label.local");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);

  EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_id(pub), EVP_PKEY_ED25519);
  EXPECT_EQ(X509_REQ_verify(req, pub), 1);
  X509_REQ_free(req);
}

TEST(RegistrationTest, UsesTwoDifferentLabels) {
  auto r = make_registration();
  ASSERT_TRUE(r.ok());
  BIO* bio = BIO_new_mem_buf(r->csr_pem.data(), static_cast<int>(r->csr_pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(req, nullptr);
  int type = 0;
  const auto cn = entry_text(X509_REQ_get_subject_name(req), NID_commonName, &type);
  X509_REQ_free(req);
  ASSERT_EQ(cn.size(), std::string("quorin-agent-").size() + 36);
  EXPECT_EQ(r->public_key_text.size(), 43u);
  EXPECT_EQ(r->csr_key_pem.view().rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  const auto a = new_label();
  const auto b = new_label();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_TRUE(a[19] == '8' || a[19] == '9' || a[19] == 'a' || a[19] == 'b');
}

TEST(FingerprintTest, HashesHostOsAndGuidWithZeroSeparators) {
  const std::string input = std::string("host") + '\0' + "Windows" + '\0' + "guid";
  std::uint8_t digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  const auto expected = base64url_encode(std::span<const std::uint8_t>(digest, 32));
  EXPECT_EQ(fingerprint_of("host", "Windows", "guid"), expected);
  EXPECT_EQ(expected.size(), 43u);
  SHA256(reinterpret_cast<const unsigned char*>("guid"), 4, digest);
  EXPECT_NE(fingerprint_of("host", "Windows", "guid"),
            base64url_encode(std::span<const std::uint8_t>(digest, 32)));
  EXPECT_NE(fingerprint_of("host2", "Windows", "guid"), expected);
  const auto live = machine_fingerprint();
  EXPECT_EQ(live.size(), 43u);
  EXPECT_EQ(live.find_first_of("+/="), std::string::npos);
}

TEST(HostDescriptionTest, FallsBackToProductNameAndUnknown) {
  const auto host = describe_host();
  EXPECT_FALSE(host.device_name.empty());
  EXPECT_FALSE(host.hostname.empty());
  if (read_host_name()) {
    EXPECT_EQ(host.device_name, *read_host_name());
    EXPECT_EQ(host.hostname, *read_host_name());
  }
}

}  // namespace
}  // namespace quorin::backend
