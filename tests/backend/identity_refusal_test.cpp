// An identity the backend keeps refusing on the device endpoints is replaced by
// a fresh enrolment, with one WARN, once the backend accepted the fresh one;
// outcomes that say nothing of the identity never replace it, nor does anyone
// on the path (tools/test_backend/relay.py between this process and the
// backend). The refusals are real: a backend that forgot the device (401), and
// a TLS handshake the backend ends over a certificate it did not issue. The
// record's clock is the test's, so minutes pass at once.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "backend/api_client.hpp"
#include "backend/heartbeat.hpp"
#include "backend/pairing.hpp"
#include "backend/refused_identity.hpp"
#include "backend_test_env.hpp"
#include "support/build_paths.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"

namespace quorin::backend {
namespace {

using platform::KeyId;
using quorin::testing::member_text;
using quorin::testing::run;
using std::chrono::seconds;

constexpr std::string_view kReplacedWarning =
    "the backend keeps refusing this computer's identity; enrolling afresh";
constexpr std::string_view kNotTakenWarning =
    "the fresh identity was not accepted; the refused identity stays for now";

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

// The test's store, whose writes of the client certificate fail once armed (a
// disk that filled up).
class FailingWrites final : public platform::SecureStore {
 public:
  explicit FailingWrites(platform::SecureStore& inner) : inner_(inner) {}
  Result<void> set(KeyId id, SecureBuffer value) override {
    if (armed && id == KeyId::AgentCert) return fail(AgentError::key_store("no space left"));
    return inner_.set(id, std::move(value));
  }
  Result<std::optional<SecureBuffer>> get(KeyId id) override { return inner_.get(id); }
  Result<void> remove(KeyId id) override { return inner_.remove(id); }
  bool armed = false;

 private:
  platform::SecureStore& inner_;
};

class RefusedIdentityTest : public quorin::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    identity_refusals().reset();
    identity_refusals().set_clock([this] { return now_; });
  }
  void TearDown() override {
    if (relay_) {
      relay_->close_stdin();
      relay_->terminate();
      quorin::testing::set_env("QUORIN_EXTRA_CA_FILE", backend().ca_file().string());
    }
    identity_refusals().set_clock(&std::chrono::steady_clock::now);
    identity_refusals().reset();
    BackendTest::TearDown();
  }

  // The relay on the path from here to the backend, in pass mode; its CA joins
  // the trusted roots (as a TLS-inspecting network's root would).
  void start_relay() {
    const auto dir = quorin::testing::make_temp_dir("quorin-relay");
    quorin::testing::Subprocess::Options options;
    options.argv = {quorin::testing::kPython,
                    quorin::testing::source_path("tools/test_backend/relay.py"),
                    "--upstream-port",
                    std::to_string(backend().https_port()),
                    "--upstream-ca",
                    backend().ca_file().string(),
                    "--ca-out",
                    (dir / "relay-ca.pem").string()};
    options.pipe_stdin = true;
    auto started = quorin::testing::Subprocess::start(options);
    ASSERT_TRUE(started) << "the relay did not start";
    relay_.emplace(std::move(*started));
    const auto ready = relay_->read_line(std::chrono::seconds(30));
    ASSERT_TRUE(ready && ready->starts_with("READY ")) << ready.value_or("(no line)");
    std::ostringstream bundle;
    bundle << std::ifstream(backend().ca_file()).rdbuf()
           << std::ifstream(dir / "relay-ca.pem").rdbuf();
    std::ofstream(dir / "roots.pem") << bundle.str();
    quorin::testing::set_env("QUORIN_EXTRA_CA_FILE", (dir / "roots.pem").string());
    config_.api_base_url = "https://127.0.0.1:" + ready->substr(6);
  }
  void relay_mode(std::string_view mode) {
    ASSERT_TRUE(relay_->write_stdin("mode " + std::string(mode) + "\n"));
    const auto answer = relay_->read_line(std::chrono::seconds(10));
    ASSERT_EQ(answer.value_or("(no answer)"), "MODE " + std::string(mode));
  }
  // Connections the relay took in `mode`.
  int relay_count(std::string_view mode) {
    if (!relay_->write_stdin("count\n")) return -1;
    const auto answer = relay_->read_line(std::chrono::seconds(10)).value_or("");
    const auto at = answer.find(" " + std::string(mode) + "=");
    return at == std::string::npos ? -1 : std::stoi(answer.substr(at + mode.size() + 2));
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
  std::optional<quorin::testing::Subprocess> relay_;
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
    // In the run that saw the backend accept the identity, and in a later one
    // (the agent restarted), which has yet to see who the backend is.
    for (const bool restarted : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (restarted ? ", after a restart" : ""));
      identity_refusals().reset();
      const auto old_device = enrol();
      const auto old_address = *stored(KeyId::QuorinId);
      ASSERT_TRUE(run(fetch_pending_session(config_, store())).ok());
      c.refuse();
      if (restarted) identity_refusals().reset();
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
      // The next refusal, five minutes after the first, enrols a fresh identity,
      // which the backend accepts: it replaces the old one, address and all.
      device_calls(1, seconds(75));
      EXPECT_EQ(enrolments(), before + 1);
      const auto fresh_device = stored(KeyId::DeviceId).value_or(old_device);
      EXPECT_NE(fresh_device, old_device);
      EXPECT_NE(stored(KeyId::QuorinId).value_or(old_address), old_address);
      EXPECT_EQ(logs.count({"WARN", kReplacedWarning}), 1u);
      EXPECT_EQ(
          logs.count({"INFO", "enrolled afresh", "previous_quorin_id=\"" + old_address + '"'}), 1u);
      // It was tried before it was stored: a poll as the fresh device.
      bool tried = false;
      for (const auto& request : backend().requests("/api/agent/sessions/poll")) {
        tried = tried || member_text(request, "body").find(fresh_device) != std::string::npos;
      }
      EXPECT_TRUE(tried);
      auto polled = run(fetch_pending_session(config_, store()));
      EXPECT_TRUE(polled.ok()) << polled.error().display();
      // The new identity is accepted: nothing more happens.
      device_calls(10, seconds(75));
      EXPECT_EQ(enrolments(), before + 1);
      EXPECT_EQ(logs.count({"WARN"}), 1u);
      for (KeyId id : platform::kAllKeyIds) ASSERT_TRUE(store().remove(id).ok());
    }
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

// A backend that refuses every identity, the fresh one too: the old identity
// stays, after one fresh enrolment tried, and none follows until some identity
// has been accepted again.
TEST_F(RefusedIdentityTest, AFreshIdentityThatIsRefusedTooIsNotStoredAndNotTriedAgain) {
  const auto old_device = enrol();
  const auto old_cert = *stored(KeyId::AgentCert);
  const auto old_address = *stored(KeyId::QuorinId);
  ASSERT_TRUE(run(fetch_pending_session(config_, store())).ok());
  constexpr std::string_view kRefusal =
      R"({"success":false,"error":{"code":"UNKNOWN_CERT","message":"no identity today"}})";
  backend().override_answer("/api/agent/sessions/poll", 401, kRefusal);
  backend().override_answer("/api/agent/heartbeat", 401, kRefusal);
  quorin::testing::LogCapture logs;
  device_calls(5, seconds(75));
  EXPECT_EQ(enrolments(), 2u);  // the first, and the fresh one that was tried
  EXPECT_EQ(*stored(KeyId::DeviceId), old_device);
  EXPECT_EQ(*stored(KeyId::AgentCert), old_cert);
  EXPECT_EQ(*stored(KeyId::QuorinId), old_address);
  EXPECT_EQ(logs.count({"WARN", kReplacedWarning}), 1u);
  EXPECT_EQ(logs.count({"WARN", kNotTakenWarning, "no identity today"}), 1u);
  device_calls(20, seconds(75));
  EXPECT_EQ(enrolments(), 2u);
  EXPECT_EQ(*stored(KeyId::DeviceId), old_device);
  EXPECT_EQ(logs.count({"WARN", kReplacedWarning}), 1u);
  // The old identity is accepted again; once the backend later forgets it, it
  // is replaced.
  backend().control_post("/overrides/clear", "{}");
  ASSERT_TRUE(run(fetch_pending_session(config_, store())).ok());
  backend().reset();
  device_calls(5, seconds(75));
  EXPECT_EQ(enrolments(), 1u);
  EXPECT_NE(stored(KeyId::DeviceId).value_or(old_device), old_device);
  EXPECT_EQ(logs.count({"WARN", kReplacedWarning}), 2u);
}

// A fresh identity the store cannot take leaves the old one whole (not half
// of each); the next window tries again.
TEST_F(RefusedIdentityTest, AFreshIdentityTheStoreCannotTakeLeavesTheOldOneWhole) {
  const auto old_device = enrol();
  ASSERT_TRUE(run(fetch_pending_session(config_, store())).ok());
  std::vector<std::optional<std::string>> before;
  for (KeyId id : platform::kAllKeyIds) before.push_back(stored(id));
  backend().reset();
  FailingWrites full(store());
  full.armed = true;
  quorin::testing::LogCapture logs;
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(run(fetch_pending_session(config_, full)).ok());
    now_ += seconds(75);
  }
  EXPECT_EQ(enrolments(), 1u);  // the fresh one, accepted but not stored
  EXPECT_EQ(logs.count({"WARN", "the fresh identity could not be stored", "no space left"}), 1u);
  for (std::size_t i = 0; i < platform::kAllKeyIds.size(); ++i) {
    EXPECT_EQ(stored(platform::kAllKeyIds[i]), before[i]) << i;
  }
  full.armed = false;
  for (int i = 0; i < 5; ++i) {
    (void)run(fetch_pending_session(config_, full));
    now_ += seconds(75);
  }
  EXPECT_EQ(enrolments(), 2u);
  EXPECT_NE(stored(KeyId::DeviceId).value_or(old_device), old_device);
  EXPECT_TRUE(run(fetch_pending_session(config_, store())).ok());
}

// No one on the path can make the computer give up its identity: neither a
// host answering every ClientHello with a plaintext alert, nor a TLS-inspecting
// proxy whose root the computer trusts (it cannot pass the certificate on, so
// the backend answers 401 "client certificate required"), nor such a proxy
// answering 401 in the backend's name. Each for far longer than the window;
// afterwards the same identity is accepted again.
TEST_F(RefusedIdentityTest, AHostOnThePathNeverCostsTheComputerItsIdentity) {
  start_relay();
  const auto device_id = enrol();
  const auto cert = *stored(KeyId::AgentCert);
  const auto address = *stored(KeyId::QuorinId);
  ASSERT_TRUE(run(fetch_pending_session(config_, store())).ok());
  struct Case {
    const char* mode;
    std::string failure;  // how a device call fails through it
  };
  const Case cases[] = {
      {"alert", "SSL"},
      {"inspect", "(401): client certificate required"},
      {"refuse", "(401): certificate not issued to a device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    relay_mode(c.mode);
    const int before = relay_count(c.mode);
    auto failed = run(fetch_pending_session(config_, store()));
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().display().find(c.failure), std::string::npos)
        << failed.error().display();
    quorin::testing::LogCapture logs;
    device_calls(40, seconds(75));  // fifty minutes
    EXPECT_GT(relay_count(c.mode), before);
    EXPECT_EQ(enrolments(), 1u);
    EXPECT_EQ(*stored(KeyId::DeviceId), device_id);
    EXPECT_EQ(*stored(KeyId::AgentCert), cert);
    EXPECT_EQ(*stored(KeyId::QuorinId), address);
    EXPECT_EQ(logs.count({"WARN", kReplacedWarning}), 0u);
    relay_mode("pass");
    auto polled = run(fetch_pending_session(config_, store()));
    EXPECT_TRUE(polled.ok()) << polled.error().display();
  }
  // A run that starts behind the inspecting proxy (it has yet to see the
  // backend accept anything) does not enrol afresh either.
  identity_refusals().reset();
  relay_mode("inspect");
  {
    quorin::testing::LogCapture logs;
    device_calls(40, seconds(75));
    EXPECT_EQ(enrolments(), 1u);
    EXPECT_EQ(*stored(KeyId::DeviceId), device_id);
    EXPECT_EQ(logs.count({"WARN", kReplacedWarning}), 0u);
  }
  // Nor one that starts behind the proxy speaking in the backend's name: its
  // refusals may count (nothing shows yet who the backend is), but whatever it
  // is offered it refuses too, so the identity stays whole.
  identity_refusals().reset();
  relay_mode("refuse");
  quorin::testing::LogCapture logs;
  device_calls(40, seconds(75));
  EXPECT_GE(logs.count({"WARN", kReplacedWarning}), 1u);
  EXPECT_EQ(logs.count({"WARN", "the refused identity stays for now"}),
            logs.count({"WARN", kReplacedWarning}));
  EXPECT_EQ(enrolments(), 1u);
  EXPECT_EQ(*stored(KeyId::DeviceId), device_id);
  EXPECT_EQ(*stored(KeyId::AgentCert), cert);
  EXPECT_EQ(*stored(KeyId::QuorinId), address);
  relay_mode("pass");
  auto polled = run(fetch_pending_session(config_, store()));
  EXPECT_TRUE(polled.ok()) << polled.error().display();
}

}  // namespace
}  // namespace quorin::backend
