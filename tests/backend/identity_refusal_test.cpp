// An identity the backend keeps refusing on the device endpoints is replaced by
// a fresh enrolment, with one WARN; outcomes that say nothing of the identity
// never replace it. The refusals are real: a backend that forgot the device
// (401), and a TLS handshake the backend ends over a certificate it did not
// issue. The record's clock is the test's, so minutes pass at once.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <functional>

#include "backend/api_client.hpp"
#include "backend/heartbeat.hpp"
#include "backend/pairing.hpp"
#include "backend/refused_identity.hpp"
#include "backend_test_env.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"

namespace quorin::backend {
namespace {

using platform::KeyId;
using quorin::testing::run;
using std::chrono::seconds;

constexpr std::string_view kReplacedWarning =
    "the backend keeps refusing this computer's identity; enrolling afresh";

// A valid certificate with its key that no authority the backend trusts issued.
std::pair<std::string, std::string> self_signed_identity() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30 * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("quorin-agent-elsewhere"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, nullptr);
  auto pem_of = [](const std::function<void(BIO*)>& write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  };
  auto cert_pem = pem_of([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  auto key_pem = pem_of(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return {cert_pem, key_pem};
}

class RefusedIdentityTest : public quorin::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    identity_refusals().reset();
    identity_refusals().set_clock([this] { return now_; });
  }
  void TearDown() override {
    identity_refusals().set_clock(&std::chrono::steady_clock::now);
    identity_refusals().reset();
    BackendTest::TearDown();
  }

  std::string enrol() {
    auto info = run(enroll_if_needed(config_, store()));
    EXPECT_TRUE(info.ok()) << info.error().display();
    return info ? info->deviceId : "";
  }
  std::size_t enrolments() { return backend().requests("/api/devices/enroll").size(); }

  // `calls` device calls `step` apart, the poll and the heartbeat in turn (the
  // two loops that keep calling); whether each was refused as the case expects
  // is the caller's to check.
  void device_calls(std::size_t calls, std::chrono::seconds step) {
    HeartbeatOptions options = default_heartbeat_options();
    options.cpu_sample_interval = std::chrono::milliseconds(1);
    for (std::size_t i = 0; i < calls; ++i) {
      if (i % 2 == 0) {
        (void)run(fetch_pending_session(config_, store()));
      } else {
        const auto device_id = stored(KeyId::DeviceId).value_or("");
        (void)run(send_heartbeat(config_, store(), device_id, options));
      }
      now_ += step;
    }
  }

  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST_F(RefusedIdentityTest, AnIdentityTheBackendKeepsRefusingIsReplacedWithOneWarning) {
  struct Case {
    const char* name;
    std::function<void()> refuse;
    std::string refusal;  // how the device calls fail meanwhile
  };
  const Case cases[] = {
      {"the backend forgot the device", [this] { backend().reset(); },
       "backend rejected request (401): certificate not issued to a device"},
      {"a certificate the backend did not issue",
       [this] {
         auto [cert, key] = self_signed_identity();
         ASSERT_TRUE(store().set_bytes(KeyId::AgentCert, cert).ok());
         ASSERT_TRUE(store().set_bytes(KeyId::AgentCertKey, key).ok());
       },
       "alert unknown ca"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    identity_refusals().reset();
    const auto old_device = enrol();
    c.refuse();
    auto refused = run(fetch_pending_session(config_, store()));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().display().find(c.refusal), std::string::npos)
        << refused.error().display();
    const auto before = enrolments();
    quorin::testing::LogCapture logs;

    // Four more over five minutes: five in all, but the span is not yet full.
    device_calls(4, seconds(75));
    EXPECT_EQ(enrolments(), before);
    EXPECT_EQ(*stored(KeyId::DeviceId), old_device);
    // The next refusal, five minutes after the first, replaces the identity.
    device_calls(1, seconds(75));
    EXPECT_EQ(enrolments(), before + 1);
    EXPECT_NE(stored(KeyId::DeviceId).value_or(old_device), old_device);
    EXPECT_EQ(logs.count({"WARN", kReplacedWarning}), 1u);
    auto polled = run(fetch_pending_session(config_, store()));
    EXPECT_TRUE(polled.ok()) << polled.error().display();
    // The new identity is accepted: nothing more happens.
    device_calls(10, seconds(75));
    EXPECT_EQ(enrolments(), before + 1);
    EXPECT_EQ(logs.count({"WARN"}), 1u);
    for (KeyId id : platform::kAllKeyIds) ASSERT_TRUE(store().remove(id).ok());
  }
}

TEST_F(RefusedIdentityTest, OutcomesThatSayNothingOfTheIdentityNeverReplaceIt) {
  struct Case {
    const char* name;
    std::function<void()> set_up;
    std::chrono::seconds step;
  };
  const Case cases[] = {
      {"backend unreachable",
       [this] {
         config_.api_base_url = "https://127.0.0.1:" + std::to_string(testing::free_tcp_port());
       },
       seconds(120)},
      {"server errors",
       [this] {
         backend().override_answer("/api/agent/sessions/poll", 500, "down");
         backend().override_answer("/api/agent/heartbeat", 503, "");
       },
       seconds(120)},
      {"forbidden",
       [this] {
         backend().override_answer("/api/agent/sessions/poll", 403,
                                   R"({"success":false,"error":{"code":"X","message":"no"}})");
         backend().override_answer("/api/agent/heartbeat", 403, "");
       },
       seconds(120)},
      {"a minute of refusals",
       [this] {
         backend().override_answer(
             "/api/agent/sessions/poll", 401,
             R"({"success":false,"error":{"code":"X","message":"restarting"}})");
         backend().override_answer("/api/agent/heartbeat", 401, "");
       },
       seconds(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto saved_config = config_;
    const auto device_id = enrol();
    const auto cert = *stored(KeyId::AgentCert);
    const auto before = enrolments();
    c.set_up();
    ASSERT_FALSE(run(fetch_pending_session(config_, store())).ok());
    quorin::testing::LogCapture logs;
    device_calls(20, c.step);
    config_ = saved_config;
    EXPECT_EQ(enrolments(), before);
    EXPECT_EQ(*stored(KeyId::DeviceId), device_id);
    EXPECT_EQ(*stored(KeyId::AgentCert), cert);
    EXPECT_EQ(logs.count({"WARN", kReplacedWarning}), 0u);
    backend().reset();  // the next case starts without the overrides
    for (KeyId id : platform::kAllKeyIds) ASSERT_TRUE(store().remove(id).ok());
  }
}

// A backend, or a proxy before it, that refuses every identity: one fresh
// enrolment, then none until some identity has been accepted again.
TEST_F(RefusedIdentityTest, AFreshIdentityThatIsRefusedTooIsNotReplacedAgain) {
  enrol();
  backend().reset();
  quorin::testing::LogCapture logs;
  device_calls(5, seconds(75));
  ASSERT_EQ(enrolments(), 1u);
  const auto fresh = *stored(KeyId::DeviceId);
  backend().reset();  // before any call of the fresh identity was accepted
  device_calls(20, seconds(75));
  EXPECT_TRUE(backend().requests("/api/devices/enroll").empty());
  EXPECT_EQ(*stored(KeyId::DeviceId), fresh);
  EXPECT_EQ(logs.count({"WARN", kReplacedWarning}), 1u);
  // Once an identity is accepted, one that is refused later is replaced again.
  ASSERT_TRUE(run(enroll_afresh(config_, store())).ok());
  ASSERT_TRUE(run(fetch_pending_session(config_, store())).ok());
  backend().reset();
  device_calls(5, seconds(75));
  EXPECT_EQ(enrolments(), 1u);
  EXPECT_EQ(logs.count({"WARN", kReplacedWarning}), 2u);
}

}  // namespace
}  // namespace quorin::backend
