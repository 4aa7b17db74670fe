#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <functional>

#include "backend/api_client.hpp"
#include "backend/commands.hpp"
#include "backend/identity.hpp"
#include "backend/pairing.hpp"
#include "backend_test_env.hpp"
#include "platform/linux/secret_service.hpp"
#include "private_keyring.hpp"
#include "support/log_capture.hpp"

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

TEST_F(EnrollmentTest, TheAnswersKeyIsNeverStored) {
  for (const char* member : {"absent", "null", "present"}) {
    SCOPED_TRACE(member);
    ASSERT_TRUE(store().remove(KeyId::QuorinId).ok());
    backend().configure(std::string(R"({"answer_key_member":")") + member + "\"}");
    auto info = run(enroll_if_needed(config_, store()));
    ASSERT_TRUE(info.ok()) << info.error().display();
    // agent_cert_key is the local request key, the one the stored certificate certifies.
    EXPECT_EQ(stored(KeyId::AgentCertKey)->rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(raw_public_key(*stored(KeyId::AgentCertKey), false),
              raw_public_key(*stored(KeyId::AgentCert), true));
    EXPECT_TRUE(run(fetch_pending_session(config_, store())).ok());
  }
}

TEST_F(EnrollmentTest, FaultyCertificateIsNotStoredAndALaterCallEnrols) {
  struct Case {
    const char* answer;
    std::string error;
  };
  const Case cases[] = {
      {"garbage", "invalid certificate: enrolment certificate: parse PEM: "},
      {"unparsable", "invalid certificate: enrolment certificate: parse X.509: "},
      {"mismatched", "invalid certificate: enrolment certificate: does not match the new key"},
      {"expired", "invalid certificate: enrolment certificate: expired"},
      {"not_yet_valid", "invalid certificate: enrolment certificate: not valid yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    backend().configure(std::string(R"({"enroll_cert_answer":")") + c.answer + "\"}");
    auto refused = run(enroll_if_needed(config_, store()));
    ASSERT_FALSE(refused.ok()) << "enrolled; agent_cert holds " << *stored(KeyId::AgentCert);
    EXPECT_EQ(refused.error().display().rfind(c.error, 0), 0u) << refused.error().display();
    for (KeyId id : platform::kAllKeyIds) {
      EXPECT_FALSE(store().get(id)->has_value()) << platform::key_id_name(id);
    }
    // The next call (the page's next load, a later start) enrols.
    backend().configure(R"({"enroll_cert_answer":null})");
    const auto enrolments = backend().requests("/api/devices/enroll").size();
    auto enrolled = run(enroll_if_needed(config_, store()));
    ASSERT_TRUE(enrolled.ok()) << enrolled.error().display();
    EXPECT_EQ(backend().requests("/api/devices/enroll").size(), enrolments + 1);
    EXPECT_TRUE(run(fetch_pending_session(config_, store())).ok());
    for (KeyId id : platform::kAllKeyIds) ASSERT_TRUE(store().remove(id).ok());
  }
}

// What an earlier version stored from a faulty answer: every device call fails
// before a request, so only a fresh enrolment gets the computer reachable again.
TEST_F(EnrollmentTest, StoredUnusableCertificateEnrolsAfreshWithAWarning) {
  struct Case {
    const char* name;
    std::function<std::string()> certificate;
  };
  const Case cases[] = {
      {"garbage", [] { return std::string("CERT"); }},
      {"for another key",
       [this] {
         // A valid certificate of this backend, issued for another request's key.
         auto other = run(login_and_pair(
             "user@example.com", SecureBuffer(std::string_view("correct horse battery staple")),
             config_, store()));
         EXPECT_TRUE(other.ok());
         return *stored(KeyId::AgentCert);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = run(enroll_if_needed(config_, store()));
    ASSERT_TRUE(first.ok()) << first.error().display();
    const auto key = *stored(KeyId::AgentCertKey);
    const auto certificate = c.certificate();
    ASSERT_TRUE(store().set_bytes(KeyId::AgentCertKey, key).ok());
    ASSERT_TRUE(store().set_bytes(KeyId::AgentCert, certificate).ok());
    ASSERT_TRUE(store().set_bytes(KeyId::DeviceId, first->deviceId).ok());
    ASSERT_TRUE(store().set_bytes(KeyId::QuorinId, first->quorinId).ok());
    auto unusable = HttpClient::mtls(store());
    ASSERT_FALSE(unusable.ok() && run(fetch_pending_session(config_, store())).ok());

    const auto enrolments = backend().requests("/api/devices/enroll").size();
    quorin::testing::LogCapture logs;
    auto again = run(enroll_if_needed(config_, store()));
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_NE(again->deviceId, first->deviceId);
    EXPECT_EQ(backend().requests("/api/devices/enroll").size(), enrolments + 1);
    EXPECT_EQ(logs.count({"WARN", "enrolling afresh"}), 1u);
    EXPECT_TRUE(run(fetch_pending_session(config_, store())).ok());
    ASSERT_TRUE(store().remove(KeyId::QuorinId).ok());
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

TEST_F(EnrollmentTest, StoreThatNoLongerOpensEnrolsAfreshWithAWarning) {
  // Each case leaves a store whose entries no longer open, then starts the agent again.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<platform::SecureStore>()> damage;
  };
  const auto folder = store_->folder();
  const auto machine_id = store_dir_ / "machine-id";
  const Case cases[] = {
      {"machine identity changed",
       [&] {
         std::ofstream(machine_id) << "ffeeddccbbaa99887766554433221100\n";
         return std::make_unique<platform::linux_impl::FileKeyStore>(
             platform::linux_impl::FileKeyStoreOptions{folder, machine_id});
       }},
      {"master secret replaced",
       [&] {
         std::ofstream(folder / "master.secret", std::ios::binary | std::ios::trunc)
             << std::string(32, 'z');
         return std::make_unique<platform::linux_impl::FileKeyStore>(
             platform::linux_impl::FileKeyStoreOptions{folder, machine_id});
       }},
      {"address entry damaged",
       [&] {
         std::ofstream(platform::key_entry_path(folder, KeyId::QuorinId)) << "garbage";
         return std::make_unique<platform::linux_impl::FileKeyStore>(
             platform::linux_impl::FileKeyStoreOptions{folder, machine_id});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = run(enroll_if_needed(config_, store()));
    ASSERT_TRUE(first.ok()) << first.error().display();
    ASSERT_TRUE(store().set_bytes(KeyId::SavedEmail, std::string_view("user@example.com")).ok());
    auto restarted = c.damage();
    ASSERT_FALSE(restarted->get(KeyId::DeviceId).ok() && restarted->get(KeyId::QuorinId).ok());
    const auto enrolments = backend().requests("/api/devices/enroll").size();
    quorin::testing::LogCapture logs;
    auto again = run(enroll_if_needed(config_, *restarted));
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_NE(again->deviceId, first->deviceId);
    EXPECT_EQ(backend().requests("/api/devices/enroll").size(), enrolments + 1);
    EXPECT_EQ(
        logs.count({"WARN", "the key store does not open on this computer; enrolling afresh"}), 1u);
    // The fresh enrolment opens, down to a working mutual-TLS identity; what
    // could not be opened is gone rather than failing every later read.
    EXPECT_EQ(**restarted->get_string(KeyId::DeviceId), again->deviceId);
    EXPECT_EQ(**restarted->get_string(KeyId::QuorinId), again->quorinId);
    EXPECT_TRUE(HttpClient::mtls(*restarted).ok());
    for (KeyId id : platform::kAllKeyIds) {
      EXPECT_TRUE(restarted->get(id).ok()) << platform::key_id_name(id);
    }
    store_ = std::make_unique<platform::linux_impl::FileKeyStore>(
        platform::linux_impl::FileKeyStoreOptions{folder, machine_id});
  }
}

TEST_F(EnrollmentTest, UnreachableSecretServiceNeverEnrolsAfresh) {
  // A store whose master secret is kept in the Secret Service, at a start
  // whose session bus has none running: intact, only closed for now.
  std::string why;
  auto bare = quorin::testing::PrivateKeyring::start(false, why);
  ASSERT_NE(bare, nullptr) << why;
  quorin::testing::set_env("DBUS_SESSION_BUS_ADDRESS", bare->bus_address());
  const auto folder = store_dir_ / "Kept";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "master.secret") << "secret-service 00112233445566778899aabbccddeeff\n";
  const std::string sealed = "\x01" + std::string(59, 's');  // a format-1 blob
  for (KeyId id : {KeyId::DeviceId, KeyId::QuorinId, KeyId::AgentCert}) {
    std::ofstream(platform::key_entry_path(folder, id), std::ios::binary) << sealed;
  }
  platform::linux_impl::FileKeyStore kept(platform::linux_impl::FileKeyStoreOptions{
      folder, store_dir_ / "machine-id",
      std::make_shared<platform::linux_impl::MasterSecrets>(
          platform::linux_impl::make_secret_service_vault({std::chrono::seconds(10)}),
          std::chrono::milliseconds(0))});
  auto closed = run(enroll_if_needed(config_, kept));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().display().rfind("key store error: Secret Service unavailable: ", 0), 0u)
      << closed.error().display();
  EXPECT_TRUE(backend().requests("/api/devices/enroll").empty());
  for (KeyId id : {KeyId::DeviceId, KeyId::QuorinId, KeyId::AgentCert}) {
    std::ifstream in(platform::key_entry_path(folder, id), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), sealed);
  }
  quorin::testing::set_env("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
}

TEST_F(EnrollmentTest, CommandKeepsTheMasterSecretInTheSessionsSecretService) {
  // The agent's own store (open_key_store) on a session bus with a keyring.
  std::string why;
  auto keyring = quorin::testing::PrivateKeyring::start(true, why);
  ASSERT_NE(keyring, nullptr) << why;
  quorin::testing::set_env("DBUS_SESSION_BUS_ADDRESS", keyring->bus_address());
  auto info = run(ensure_enrolled());
  ASSERT_TRUE(info.ok()) << info.error().display();
  const auto folder = *platform::default_key_store_folder();
  std::ifstream in(folder / "master.secret", std::ios::binary);
  const std::string reference(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(reference.rfind("secret-service ", 0), 0u) << reference;
  auto store = platform::open_key_store();
  EXPECT_EQ(**store->get_string(KeyId::DeviceId), info->deviceId);
  EXPECT_TRUE(HttpClient::mtls(*store).ok());
  for (KeyId id : platform::kAllKeyIds) (void)store->remove(id);
  std::filesystem::remove(folder / "master.secret");
  quorin::testing::set_env("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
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
