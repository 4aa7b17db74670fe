#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "backend/commands.hpp"
#include "backend/identity.hpp"
#include "backend/pairing.hpp"
#include "backend_test_env.hpp"

namespace quorin::backend {
namespace {

using platform::KeyId;
using quorin::testing::member_text;
using quorin::testing::parse_json;
using quorin::testing::run;

class EnrollmentTest : public quorin::testing::BackendTest {};

// The public key of a certificate or private key PEM, raw.
std::string raw_public_key(const std::string& pem, bool is_cert) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = nullptr;
  if (is_cert) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert != nullptr) key = X509_get_pubkey(cert);
    X509_free(cert);
  } else {
    // The agent's keys are PKCS#8 v2: the public key is the document's last 32 bytes.
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    std::string pub;
    if (PEM_read_bio(bio, &name, &header, &data, &len) == 1 && len == 83) {
      pub.assign(reinterpret_cast<char*>(data) + 51, 32);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    BIO_free(bio);
    return pub;
  }
  BIO_free(bio);
  if (key == nullptr) return "";
  std::uint8_t pub[64];
  std::size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(key, pub, &len);
  EVP_PKEY_free(key);
  return std::string(reinterpret_cast<char*>(pub), len);
}

TEST_F(EnrollmentTest, EnrolsOnceThenAnswersFromTheStore) {
  auto first = run(enroll_if_needed(config_, store()));
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(first->quorinId.size(), 9u);
  EXPECT_EQ(*stored(KeyId::DeviceId), first->deviceId);
  EXPECT_EQ(*stored(KeyId::QuorinId), first->quorinId);
  for (KeyId id :
       {KeyId::IdentityPrivate, KeyId::IdentityPublic, KeyId::AgentCert, KeyId::AgentCertKey}) {
    EXPECT_TRUE(store().get(id)->has_value()) << platform::key_id_name(id);
  }
  // The stored key is the local request key and matches the issued certificate.
  EXPECT_EQ(stored(KeyId::AgentCertKey)->rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(raw_public_key(*stored(KeyId::AgentCertKey), false),
            raw_public_key(*stored(KeyId::AgentCert), true));
  EXPECT_EQ((*store().get(KeyId::IdentityPrivate))->size(), 32u);

  // Second call: no request, same answer, even with the certificate gone.
  ASSERT_TRUE(store().remove(KeyId::AgentCert).ok());
  auto second = run(enroll_if_needed(config_, store()));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->deviceId, first->deviceId);
  EXPECT_EQ(second->quorinId, first->quorinId);
  EXPECT_EQ(backend().requests("/api/devices/enroll").size(), 1u);
  EXPECT_EQ(json::to_string(*second),
            R"({"deviceId":")" + first->deviceId + R"(","quorinId":")" + first->quorinId + "\"}");
}

TEST_F(EnrollmentTest, OnlyDeviceIdStoredEnrolsAgainAndOverwritesEverything) {
  ASSERT_TRUE(run(enroll_if_needed(config_, store())).ok());
  const auto old_id = *stored(KeyId::DeviceId);
  const auto old_public = *stored(KeyId::IdentityPublic);
  const auto old_cert = *stored(KeyId::AgentCert);
  ASSERT_TRUE(store().remove(KeyId::QuorinId).ok());
  auto again = run(enroll_if_needed(config_, store()));
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*stored(KeyId::DeviceId), old_id);
  EXPECT_NE(*stored(KeyId::IdentityPublic), old_public);
  EXPECT_NE(*stored(KeyId::AgentCert), old_cert);
  EXPECT_TRUE(stored(KeyId::QuorinId).has_value());
  EXPECT_EQ(backend().requests("/api/devices/enroll").size(), 2u);
}

TEST_F(EnrollmentTest, RequestBodyCarriesTheMembersInOrder) {
  ASSERT_TRUE(run(enroll_if_needed(config_, store())).ok());
  auto recorded = backend().requests("/api/devices/enroll");
  ASSERT_EQ(recorded.size(), 1u);
  const std::string body = member_text(recorded[0], "body");
  const char* keys[] = {"deviceName",      "hostname",     "osName",
                        "osVersion",       "agentVersion", "deviceFingerprintHash",
                        "devicePublicKey", "csrPem"};
  std::size_t last = 0;
  for (const char* k : keys) {
    const auto at = body.find(std::string("\"") + k + "\":");
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k;
    last = at;
  }
  const auto parsed = parse_json(body);
  EXPECT_EQ(member_text(parsed, "agentVersion"), "0.2.8");
  EXPECT_EQ(member_text(parsed, "deviceFingerprintHash"), machine_fingerprint());
  EXPECT_EQ(member_text(parsed, "devicePublicKey"), *stored(KeyId::IdentityPublic));
  EXPECT_EQ(member_text(parsed, "hostname"), describe_host().hostname);
  EXPECT_EQ(member_text(parsed, "osVersion"), describe_host().os_version);
  EXPECT_EQ(member_text(parsed, "csrPem").rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
  EXPECT_EQ(member_text(*recorded[0].find("headers"), "Authorization"), "");
}

std::string enroll_answer(const std::string& key_member) {
  return R"({"success":true,"data":{"deviceId":"dev-x","quorinId":"123456789",)"
         R"("agentCertificatePem":"CERT",)" +
         key_member + R"("agentCertificateFingerprint":"fp","expiresAt":"2030-01-01T00:00:00Z"}})";
}

TEST_F(EnrollmentTest, TheAnswersKeyIsNeverStored) {
  for (const std::string& member : {std::string(), std::string(R"("agentCertificateKeyPem":null,)"),
                                    std::string(R"("agentCertificateKeyPem":"SERVER-KEY",)")}) {
    SCOPED_TRACE(member);
    ASSERT_TRUE(store().remove(KeyId::QuorinId).ok());
    backend().override_answer("/api/devices/enroll", 200, enroll_answer(member), 1);
    auto info = run(enroll_if_needed(config_, store()));
    ASSERT_TRUE(info.ok()) << info.error().display();
    EXPECT_EQ(info->deviceId, "dev-x");
    EXPECT_EQ(*stored(KeyId::AgentCert), "CERT");
    EXPECT_EQ(stored(KeyId::AgentCertKey)->rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  }
}

TEST_F(EnrollmentTest, UnreadableAnswersStoreNothing) {
  struct Case {
    int status;
    std::string body;
    std::string display_prefix;
  };
  const Case cases[] = {
      {200,
       R"({"success":true,"data":{"deviceId":"d","quorinId":"q","agentCertificatePem":"c","agentCertificateFingerprint":"f"}})",
       "json error: missing field `expiresAt`"},
      {500, "<html>down</html>", "backend rejected request (500): <html>down</html>"},
      {400, R"({"success":false,"error":{"code":"BAD","message":"bad csr"}})",
       "backend rejected request (400): bad csr"},
  };
  for (const auto& c : cases) {
    backend().override_answer("/api/devices/enroll", c.status, c.body, 1);
    auto info = run(enroll_if_needed(config_, store()));
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().display().rfind(c.display_prefix, 0), 0u) << info.error().display();
    for (KeyId id : platform::kAllKeyIds) {
      EXPECT_FALSE(store().get(id)->has_value()) << platform::key_id_name(id);
    }
  }
}

TEST_F(EnrollmentTest, CorruptStoredAddressFailsWithoutARequest) {
  ASSERT_TRUE(store().set_bytes(KeyId::DeviceId, std::string_view("dev")).ok());
  std::ofstream(platform::key_entry_path(store_->folder(), KeyId::QuorinId)) << "garbage";
  auto info = run(enroll_if_needed(config_, store()));
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().display(), "key store error: CryptUnprotectData failed");
  EXPECT_TRUE(backend().requests().empty());
}

TEST_F(EnrollmentTest, CommandUsesTheEnvironmentsStore) {
  auto info = run(ensure_enrolled());
  ASSERT_TRUE(info.ok()) << info.error().display();
  auto store = platform::open_key_store();
  EXPECT_EQ(**store->get_string(KeyId::DeviceId), info->deviceId);
  auto again = run(ensure_enrolled());
  EXPECT_EQ(again->quorinId, info->quorinId);
  EXPECT_EQ(backend().requests("/api/devices/enroll").size(), 1u);
  for (KeyId id : platform::kAllKeyIds) (void)store->remove(id);
}

}  // namespace
}  // namespace quorin::backend
