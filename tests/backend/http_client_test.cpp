/*
 * Runs the backend client against a real TLS test server and checks both ends: the result the
 * caller gets and the request the server recorded. Login goes through a plain client, while device
 * calls take certificate, key and device id from the key store, so tests that need an identity
 * call enrol() first. Trust in the server's certificate hangs on the process-wide variable
 * QUORIN_EXTRA_CA_FILE, which tests that change it must put back before they can return. The last
 * test needs no server and feeds PEM text straight to the identity parser.
 */
#include <gtest/gtest.h>

#include "backend/api_client.hpp"
#include "backend/http_client.hpp"
#include "backend/identity.hpp"
#include "backend/pairing.hpp"
#include "backend_test_env.hpp"

namespace quorin::backend {
namespace {

using platform::KeyId;
using quorin::testing::member_text;
using quorin::testing::parse_json;
using quorin::testing::run;

class HttpClientTest : public quorin::testing::BackendTest {
 protected:
  // Fills the fixture's store with a device identity. The ASSERT returns only from this helper, so
  // after a failed enrolment the calling test is marked failed but still runs on.
  void enrol() {
    auto info = run(enroll_if_needed(config_, store()));
    ASSERT_TRUE(info.ok()) << info.error().display();
  }
};

// Builds a new client on each call, so a changed QUORIN_EXTRA_CA_FILE takes effect at the next
// login. The coroutine holds config by reference, so the config must outlive the run; the password
// is its own copy.
Task<Result<LoginResponse>> login(const ApiConfig& config, std::string password) {
  auto client = HttpClient::plain();
  if (!client) co_return fail(client.error());
  co_return co_await post_login(*client, config, LoginRequest{"user@example.com", password});
}

TEST_F(HttpClientTest, PlainClientTrustsTheExtraRootsAndSendsItsUserAgent) {
  auto answer = run(login(config_, "correct horse battery staple"));
  ASSERT_TRUE(answer.ok()) << answer.error().display();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(answer->accessToken.rfind("tok_", 0), 0u);
  auto recorded = backend().requests("/api/auth/login");
  ASSERT_EQ(recorded.size(), 1u);
  const auto& headers = *recorded[0].find("headers");
  EXPECT_EQ(member_text(headers, "User-Agent"), "quorin-agent/0.2.8");
  EXPECT_EQ(member_text(headers, "Content-Type"), "application/json");
  EXPECT_EQ(member_text(headers, "Authorization"), "");
  EXPECT_TRUE(recorded[0].find("client_cert")->is_null());
}

TEST_F(HttpClientTest, WithoutTheExtraRootsTheTestServerIsRefused) {
  // Copied into a string because the pointer from getenv need not survive the unsetenv that
  // follows. The variable must be set at this point, as a string cannot be built from null.
  const std::string ca = std::getenv("QUORIN_EXTRA_CA_FILE");
  ::unsetenv("QUORIN_EXTRA_CA_FILE");
  auto answer = run(login(config_, "x"));
  ::setenv("QUORIN_EXTRA_CA_FILE", ca.c_str(), 1);
  // Checked only after the variable is back: a failing ASSERT leaves the test at once and would
  // otherwise leave later tests in this process without their roots.
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind(), AgentError::Kind::Http);
  // The handshake failed before any request was sent, so the password never reached the server.
  EXPECT_TRUE(backend().requests("/api/auth/login").empty());
  // A named file that does not exist is an error too, not a silent fallback.
  ::setenv("QUORIN_EXTRA_CA_FILE", "/nonexistent/ca.pem", 1);
  auto missing = run(login(config_, "x"));
  ::setenv("QUORIN_EXTRA_CA_FILE", ca.c_str(), 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), AgentError::Kind::Http);
}

TEST_F(HttpClientTest, HostNameIsChecked) {
  // A second server whose certificate names only "localhost": reached as
  // 127.0.0.1 it must be refused, reached as localhost accepted.
  auto named = quorin::testing::TestBackend::start({"--server-ips="}, false);
  ASSERT_NE(named, nullptr);
  const std::string ca = std::getenv("QUORIN_EXTRA_CA_FILE");
  ::setenv("QUORIN_EXTRA_CA_FILE", named->ca_file().c_str(), 1);
  // Both configs lead to the same server and trust the same CA; only the host name in the URL
  // differs, so a difference in outcome comes from the name check.
  ApiConfig by_ip = config_;
  by_ip.api_base_url = named->base_url();
  ApiConfig by_name = config_;
  by_name.api_base_url = "https://localhost:" + std::to_string(named->https_port());
  auto refused = run(login(by_ip, "x"));
  auto accepted = run(login(by_name, "correct horse battery staple"));
  ::setenv("QUORIN_EXTRA_CA_FILE", ca.c_str(), 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), AgentError::Kind::Http);
  EXPECT_TRUE(accepted.ok()) << accepted.error().display();
}

TEST_F(HttpClientTest, TrailingSlashesOfTheBaseAreRemoved) {
  config_.api_base_url += "///";
  // The base now ends in "///". Joined as it stands, it would give a path starting with several
  // slashes instead of the single one expected below.
  ASSERT_TRUE(run(login(config_, "correct horse battery staple")).ok());
  auto recorded = backend().requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(member_text(recorded[0], "path"), "/api/auth/login");
}

TEST_F(HttpClientTest, MutualTlsClientPresentsTheStoredCertificate) {
  enrol();
  auto answer = run(fetch_pending_session(config_, store()));
  ASSERT_TRUE(answer.ok()) << answer.error().display();
  // No waiting session is a success with an empty optional, not an error.
  EXPECT_FALSE(answer->session.has_value());
  auto recorded = backend().requests("/api/agent/sessions/poll");
  ASSERT_EQ(recorded.size(), 1u);
  const auto* cert = recorded[0].find("client_cert");
  ASSERT_TRUE(cert != nullptr && cert->is_object());
  EXPECT_EQ(member_text(*cert, "pem"), *stored(KeyId::AgentCert));
  EXPECT_EQ(member_text(*recorded[0].find("headers"), "User-Agent"), "quorin-agent/0.2.8 (mtls)");
  EXPECT_EQ(member_text(recorded[0], "body"),
            R"({"deviceId":")" + *stored(KeyId::DeviceId) + "\"}");
}

// Without a line feed between them, the certificate's END line would run straight into the key's
// BEGIN line, and the joined PEM text could not be read as two blocks.
TEST_F(HttpClientTest, CertificateWithoutFinalLineFeedIsJoinedWithOne) {
  enrol();
  auto cert = *stored(KeyId::AgentCert);
  while (!cert.empty() && cert.back() == '\n') cert.pop_back();
  ASSERT_TRUE(store().set_bytes(KeyId::AgentCert, cert).ok());
  EXPECT_TRUE(run(fetch_pending_session(config_, store())).ok());
}

TEST_F(HttpClientTest, MissingOrUnusableIdentity) {
  enrol();
  // Kept as a copy, since the key is removed next and put back for the second half of the test.
  const auto key = *stored(KeyId::AgentCertKey);
  ASSERT_TRUE(store().remove(KeyId::AgentCertKey).ok());
  auto no_key = HttpClient::mtls(store());
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(no_key.error().kind(), AgentError::Kind::NotPaired);

  ASSERT_TRUE(store().set_bytes(KeyId::AgentCertKey, key).ok());
  ASSERT_TRUE(store().set_bytes(KeyId::AgentCert, key).ok());  // a key where the cert belongs
  // Both entries are present now, so the failure is about their content: Certificate, where a
  // missing entry gave NotPaired.
  auto only_key = HttpClient::mtls(store());
  ASSERT_FALSE(only_key.ok());
  EXPECT_EQ(only_key.error().kind(), AgentError::Kind::Certificate);
  EXPECT_EQ(only_key.error().display().rfind("invalid certificate: from_pem: ", 0), 0u);
  // The error text must not quote the PEM it failed on, as that would carry the private key into
  // messages and logs.
  EXPECT_EQ(only_key.error().display().find("PRIVATE KEY-----"), std::string::npos);
}

TEST_F(HttpClientTest, DeviceEndpointsRefuseAClientWithoutCertificate) {
  enrol();
  auto plain = HttpClient::plain();
  ASSERT_TRUE(plain.ok());
  // The device id is a genuine enrolled one, so the missing client certificate is the only reason
  // left for a refusal.
  HeartbeatRequest body{*stored(KeyId::DeviceId), "0.2.8", "online", {}};
  auto answer = run(post_heartbeat(*plain, config_, body));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().display(),
            "backend rejected request (401): client certificate required");
}

TEST_F(HttpClientTest, ConsentAndPasswordBodiesGoOutInKeyOrder) {
  enrol();
  const auto id = *stored(KeyId::DeviceId);
  ASSERT_TRUE(run(send_consent(config_, store(), "sess-1", false)).ok());
  // nullopt is sent as an explicit null, not left out of the body; pw[0] below shows it.
  ASSERT_TRUE(run(send_unattended_password(config_, store(), std::nullopt)).ok());
  ASSERT_TRUE(run(send_unattended_password(config_, store(), std::string("pw"))).ok());
  auto consent = backend().requests("/api/agent/sessions/consent");
  ASSERT_EQ(consent.size(), 1u);
  EXPECT_EQ(member_text(consent[0], "body"),
            R"({"accept":false,"deviceId":")" + id + R"(","sessionId":"sess-1"})");
  auto pw = backend().requests("/api/agent/devices/unattended-password");
  ASSERT_EQ(pw.size(), 2u);
  EXPECT_EQ(member_text(pw[0], "body"), R"({"deviceId":")" + id + R"(","password":null})");
  EXPECT_EQ(member_text(pw[1], "body"), R"({"deviceId":")" + id + R"(","password":"pw"})");

  const std::string envelope = R"({"success":false,"error":{"code":"F","message":"forbidden"}})";
  backend().override_answer("/api/agent/sessions/consent", 403, envelope);
  auto refused = run(send_consent(config_, store(), "sess-1", true));
  ASSERT_FALSE(refused.ok());
  // The same envelope is reported in two ways: sending consent shows the whole body, while
  // fetching pending consent shows only its message, "forbidden".
  EXPECT_EQ(refused.error().display(), "backend rejected request (403): " + envelope);
  backend().override_answer("/api/agent/sessions/pending-consent", 403, envelope);
  auto pending = run(fetch_pending_consent(config_, store()));
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error().display(), "backend rejected request (403): forbidden");
}

// Nothing is enrolled here. Asking for pending consent then yields an empty list as a success,
// whereas answering consent and polling fail as not paired, all without a request going out.
TEST_F(HttpClientTest, UnenrolledDeviceCalls) {
  auto pending = run(fetch_pending_consent(config_, store()));
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(pending->empty());
  auto consent = run(send_consent(config_, store(), "s", true));
  ASSERT_FALSE(consent.ok());
  EXPECT_EQ(consent.error().display(), "not paired \u2014 call `pair_device` first");
  auto poll = run(fetch_pending_session(config_, store()));
  ASSERT_FALSE(poll.ok());
  EXPECT_EQ(poll.error().kind(), AgentError::Kind::NotPaired);
  EXPECT_TRUE(backend().requests().empty());
}

TEST_F(HttpClientTest, PendingSessionAndConsentAnswersAreRead) {
  enrol();
  // The consent entry carries an extra member "x", which must not make reading fail, and the null
  // username must arrive as an empty optional.
  backend().configure(R"({"pending_consent":[{"sessionId":"s1","createdAt":"c1","x":1}],
    "pending_session":{"sessionId":"p1","sessionType":"support","status":"PENDING",
      "signalingUrl":"/ws/p1","connectToken":"ct","iceServers":[{"urls":["stun:a"],"username":null}]}})");
  auto pending = run(fetch_pending_consent(config_, store()));
  ASSERT_TRUE(pending.ok()) << pending.error().display();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].sessionId, "s1");
  auto poll = run(fetch_pending_session(config_, store()));
  ASSERT_TRUE(poll.ok()) << poll.error().display();
  ASSERT_TRUE(poll->session.has_value());
  EXPECT_EQ(poll->session->connectToken, "ct");
  ASSERT_EQ(poll->session->iceServers.size(), 1u);
  EXPECT_FALSE(poll->session->iceServers[0].username.has_value());
}

TEST(ClientIdentityTest, PemBlocksAreReadInOrder) {
  // A real pair, made once.
  auto key = generate_csr_key();
  ASSERT_TRUE(key.ok());
  const std::string key_pem(key->to_pem().view());
  // A self-signed certificate for that key, through OpenSSL's command line would be
  // simplest; the CSR block serves as "another kind of block".
  auto csr = build_csr(*key, "a", "b");
  ASSERT_TRUE(csr.ok());
  struct Case {
    const char* name;
    std::string pem;
    std::string error_prefix;
  };
  // The "other block" case puts a good key first, so the error has to come from the second block.
  // "broken base64" has proper BEGIN and END lines around a bad body, which sets it apart from
  // text with no blocks at all.
  const Case cases[] = {
      {"empty", "", "no PEM blocks found"},
      {"not PEM", "hello world", "no PEM blocks found"},
      {"key only", key_pem, "no certificate found"},
      {"other block", key_pem + *csr, "unexpected PEM block `CERTIFICATE REQUEST`"},
      {"broken base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
       "invalid PEM block"},
  };
  for (const auto& c : cases) {
    auto r = parse_client_identity(c.pem);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error();
  }
}

}  // namespace
}  // namespace quorin::backend
