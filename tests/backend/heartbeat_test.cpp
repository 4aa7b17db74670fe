#include <gtest/gtest.h>

#include "backend/api_client.hpp"
#include "backend/cert_refresh.hpp"
#include "backend/heartbeat.hpp"
#include "backend/pairing.hpp"
#include "backend_test_env.hpp"
#include "core/log.hpp"

namespace quorin::backend {
namespace {

using platform::KeyId;
using quorin::testing::member_text;
using quorin::testing::parse_json;
using quorin::testing::run;
using std::chrono::seconds;
using std::chrono::system_clock;

// Collects log lines for the duration of a test.
class LogCapture {
 public:
  LogCapture() {
    log::reset_for_tests();
    (void)log::install(log::Config{log::Filter::info(), false});
    log::set_writer_for_tests(&LogCapture::write, this);
  }
  ~LogCapture() { log::set_writer_for_tests(nullptr, nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count(std::string_view needle) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  static void write(std::string_view line, void* self) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard lock(c->mutex_);
    c->lines_.emplace_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class HeartbeatTest : public quorin::testing::BackendTest {
 protected:
  void enrol() {
    auto info = run(enroll_if_needed(config_, store()));
    ASSERT_TRUE(info.ok()) << info.error().display();
  }

  // Runs the loop until `cycles` waits have happened; `between` runs at each wait.
  std::vector<std::uint64_t> run_loop(std::size_t waits,
                                      std::function<Task<void>(std::size_t)> between = {}) {
    std::vector<std::uint64_t> seen;
    HeartbeatOptions options = default_heartbeat_options();
    options.cpu_sample_interval = std::chrono::milliseconds(20);
    options.now = [this] { return now_ ? now_() : system_clock::now(); };
    options.sleep = [&seen, waits, between](seconds d) -> Task<bool> {
      seen.push_back(static_cast<std::uint64_t>(d.count()));
      if (between) co_await between(seen.size());
      co_return seen.size() < waits;
    };
    run(run_heartbeat(config_, store(), cell_, options));
    return seen;
  }

  std::int64_t stored_not_after() {
    auto v = certificate_validity(*stored(KeyId::AgentCert), system_clock::time_point{});
    EXPECT_TRUE(v.ok());
    return v->seconds_left;
  }

  SharedPlanTierCell cell_ = new_plan_tier_cell();
  std::function<system_clock::time_point()> now_;
};

TEST_F(HeartbeatTest, BeatsWithMetricsOverMutualTls) {
  enrol();
  config_.heartbeat_secs = 30;
  EXPECT_EQ(run_loop(2), (std::vector<std::uint64_t>{30, 30}));
  auto beats = backend().requests("/api/agent/heartbeat");
  ASSERT_EQ(beats.size(), 2u);
  const std::string body = member_text(beats[0], "body");
  const std::string prefix = R"({"deviceId":")" + *stored(KeyId::DeviceId) +
                             R"(","agentVersion":"0.2.8","status":"online","metrics":{"cpuUsage":)";
  EXPECT_EQ(body.rfind(prefix, 0), 0u) << body;
  const auto metrics = *parse_json(body).find("metrics");
  const double cpu = metrics.find("cpuUsage")->as_number().to_f64();
  const double ram = metrics.find("ramUsage")->as_number().to_f64();
  // A measured load (the two-sample arithmetic is checked with fixed samples in
  // the system-info tests; a busy test machine may really be at 100 %).
  EXPECT_GE(cpu, 0.0);
  EXPECT_LE(cpu, 100.0);
  EXPECT_GT(ram, 0.0);
  EXPECT_LE(ram, 100.0);
  EXPECT_GT(metrics.find("uptimeSeconds")->as_number().as_u64(), 0u);
  EXPECT_EQ(member_text(*beats[0].find("client_cert"), "pem"), *stored(KeyId::AgentCert));
  auto tier = cell_->snapshot();
  ASSERT_TRUE(tier.has_value());
  EXPECT_EQ(tier->tier, PlanTier::Plus);
  EXPECT_FALSE(tier->stale);
}

TEST_F(HeartbeatTest, FailuresBackOffAndASuccessResets) {
  enrol();
  LogCapture logs;
  backend().override_answer("/api/agent/heartbeat", 500, "", 5);
  config_.heartbeat_secs = 30;
  EXPECT_EQ(run_loop(7), (std::vector<std::uint64_t>{60, 120, 240, 300, 300, 30, 30}));
  EXPECT_EQ(logs.count("heartbeat failed; backing off"), 5u);
  EXPECT_EQ(logs.count("err=Backend { status: 500, message: \"\" }"), 5u);
}

TEST_F(HeartbeatTest, LongPeriodStillCapsTheBackoffAt300) {
  enrol();
  backend().override_answer("/api/agent/heartbeat", 503, "", 1);
  config_.heartbeat_secs = 600;
  EXPECT_EQ(run_loop(2), (std::vector<std::uint64_t>{300, 600}));
}

TEST_F(HeartbeatTest, PlanTierIsStoredThenMarkedStaleOnFailure) {
  enrol();
  backend().configure(R"({"plan_tier":"TIER_TEAM"})");
  std::vector<std::optional<PlanTierCache>> after;
  run_loop(3, [&](std::size_t n) -> Task<void> {
    after.push_back(cell_->snapshot());
    if (n == 1) backend().configure(R"({"plan_tier":null})");
    if (n == 2) backend().override_answer("/api/agent/heartbeat", 500, "", 1);
    co_return;
  });
  ASSERT_EQ(after.size(), 3u);
  ASSERT_TRUE(after[0] && after[1] && after[2]);
  EXPECT_EQ(after[0]->tier, PlanTier::Team);
  EXPECT_FALSE(after[0]->stale);
  EXPECT_EQ(after[1]->fetched_at, after[0]->fetched_at);  // no tier: cell unchanged
  EXPECT_FALSE(after[1]->stale);
  EXPECT_TRUE(after[2]->stale);
  EXPECT_EQ(after[2]->tier, PlanTier::Team);
}

TEST_F(HeartbeatTest, RequireRepairIsAFailure) {
  enrol();
  LogCapture logs;
  cell_->store(PlanTier::Basic, system_clock::now());
  backend().configure(R"({"require_repair":true,"plan_tier":"TIER_TEAM"})");
  config_.heartbeat_secs = 30;
  EXPECT_EQ(run_loop(2), (std::vector<std::uint64_t>{60, 120}));
  auto tier = cell_->snapshot();
  EXPECT_EQ(tier->tier, PlanTier::Basic);
  EXPECT_TRUE(tier->stale);
  EXPECT_EQ(logs.count("backend asked the agent to re-pair (cert revoked or device deleted)"), 2u);
  EXPECT_EQ(logs.count("message: \"require_repair\""), 2u);
  EXPECT_TRUE(store().get(KeyId::AgentCert)->has_value());
}

TEST_F(HeartbeatTest, UnknownPlanTierIsAJsonFailure) {
  enrol();
  backend().configure(R"({"plan_tier":"TIER_GOLD"})");
  config_.heartbeat_secs = 30;
  EXPECT_EQ(run_loop(1), (std::vector<std::uint64_t>{60}));
  EXPECT_FALSE(cell_->snapshot().has_value());
}

TEST_F(HeartbeatTest, StartsBeatingOnceTheComputerIsEnrolled) {
  LogCapture logs;
  config_.heartbeat_secs = 30;
  const auto waits = run_loop(4, [&](std::size_t n) -> Task<void> {
    if (n == 2) {
      auto info = co_await enroll_if_needed(config_, store());
      EXPECT_TRUE(info.ok());
    }
  });
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{30, 30, 30, 30}));
  EXPECT_EQ(logs.count("heartbeat waiting for enrolment"), 1u);
  EXPECT_EQ(logs.count("device enrolled; heartbeat starting"), 1u);
  EXPECT_EQ(logs.count("heartbeat task exited"), 0u);
  auto beats = backend().requests("/api/agent/heartbeat");
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(member_text(parse_json(member_text(beats[0], "body")), "deviceId"),
            *stored(KeyId::DeviceId));
}

// A new pairing stores a new device id with a new certificate: the next beat
// names the new device, which the backend accepts only with that certificate.
TEST_F(HeartbeatTest, AfterANewPairingTheBeatUsesTheNewDeviceId) {
  enrol();
  const std::string first_id = *stored(KeyId::DeviceId);
  const std::string first_cert = *stored(KeyId::AgentCert);
  LogCapture logs;
  config_.heartbeat_secs = 30;
  const auto waits = run_loop(3, [&](std::size_t n) -> Task<void> {
    if (n == 1) {
      auto paired = co_await login_and_pair(
          "user@example.com", SecureBuffer("correct horse battery staple"), config_, store());
      EXPECT_TRUE(paired.ok()) << (paired ? "" : paired.error().display());
    }
  });
  const std::string second_id = *stored(KeyId::DeviceId);
  const std::string second_cert = *stored(KeyId::AgentCert);
  ASSERT_NE(second_id, first_id);
  ASSERT_NE(second_cert, first_cert);
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{30, 30, 30}));  // no failed beat
  EXPECT_EQ(logs.count("heartbeat failed"), 0u);
  auto beats = backend().requests("/api/agent/heartbeat");
  ASSERT_EQ(beats.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {first_id, first_cert}, {second_id, second_cert}, {second_id, second_cert}};
  for (std::size_t i = 0; i < beats.size(); ++i) {
    EXPECT_EQ(member_text(parse_json(member_text(beats[i], "body")), "deviceId"), expected[i].first)
        << i;
    EXPECT_EQ(member_text(*beats[i].find("client_cert"), "pem"), expected[i].second) << i;
  }
}

// A key store whose device-id read fails: a failed beat, not a wait for enrolment.
class DeviceIdReadFails final : public platform::SecureStore {
 public:
  explicit DeviceIdReadFails(platform::SecureStore& inner) : inner_(inner) {}
  Result<void> set(KeyId id, SecureBuffer value) override {
    return inner_.set(id, std::move(value));
  }
  Result<std::optional<SecureBuffer>> get(KeyId id) override {
    if (id == KeyId::DeviceId) return fail(AgentError::io(IoError::other("unreadable")));
    return inner_.get(id);
  }
  Result<void> remove(KeyId id) override { return inner_.remove(id); }

 private:
  platform::SecureStore& inner_;
};

TEST_F(HeartbeatTest, AnUnreadableDeviceIdIsAFailedBeat) {
  enrol();
  LogCapture logs;
  DeviceIdReadFails failing(store());
  std::vector<std::uint64_t> seen;
  HeartbeatOptions options = default_heartbeat_options();
  options.sleep = [&seen](seconds d) -> Task<bool> {
    seen.push_back(static_cast<std::uint64_t>(d.count()));
    co_return seen.size() < 2;
  };
  config_.heartbeat_secs = 30;
  run(run_heartbeat(config_, failing, cell_, options));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{60, 120}));
  EXPECT_EQ(logs.count("heartbeat failed; backing off"), 2u);
  EXPECT_EQ(logs.count("heartbeat waiting for enrolment"), 0u);
  EXPECT_TRUE(backend().requests("/api/agent/heartbeat").empty());
}

TEST_F(HeartbeatTest, RenewsWithFewerThan31DaysLeftAndPresentsTheNewCertificate) {
  backend().configure(R"({"cert_validity_seconds":7776000})");  // 90 days
  enrol();
  const std::int64_t not_after = stored_not_after();
  const auto old_cert = *stored(KeyId::AgentCert);
  const auto old_key = *stored(KeyId::AgentCertKey);
  LogCapture logs;

  // Exactly 31 days left: not due.
  now_ = [not_after] { return system_clock::time_point(seconds(not_after - 2'678'400)); };
  run_loop(1);
  EXPECT_TRUE(backend().requests("/api/agent/cert/refresh").empty());
  EXPECT_EQ(*stored(KeyId::AgentCert), old_cert);

  // 30 days 23:59:59 left: due. The next cycle runs at the real time again.
  now_ = [not_after] { return system_clock::time_point(seconds(not_after - 2'678'399)); };
  run_loop(2, [this](std::size_t) -> Task<void> {
    now_ = nullptr;
    co_return;
  });
  auto refresh = backend().requests("/api/agent/cert/refresh");
  ASSERT_EQ(refresh.size(), 1u);
  const auto device_id = *stored(KeyId::DeviceId);
  EXPECT_EQ(logs.count("cert refresh threshold reached; rotating"), 1u);
  EXPECT_EQ(logs.count("days_remaining=30"), 1u);
  EXPECT_EQ(logs.count("cert rotated successfully"), 1u);
  EXPECT_EQ(logs.count("mTLS cert rotated"), 1u);
  const auto new_cert = *stored(KeyId::AgentCert);
  EXPECT_NE(new_cert, old_cert);
  EXPECT_NE(*stored(KeyId::AgentCertKey), old_key);
  // The request was sent with the old certificate and names the device.
  EXPECT_EQ(member_text(*refresh[0].find("client_cert"), "pem"), old_cert);
  const auto body = parse_json(member_text(refresh[0], "body"));
  EXPECT_EQ(member_text(body, "deviceId"), device_id);
  // The next cycle presents the new certificate (and, now 90 days valid, is not due).
  auto beats = backend().requests("/api/agent/heartbeat");
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_EQ(member_text(*beats[1].find("client_cert"), "pem"), old_cert);
  EXPECT_EQ(member_text(*beats[2].find("client_cert"), "pem"), new_cert);
  EXPECT_EQ(member_text(*beats[2].find("client_cert"), "subject_cn"), "quorin-agent-" + device_id);
}

// The real store, with its n-th write (counting from 1) failing as a stop
// between two writes would leave it.
class NthWriteFails final : public platform::SecureStore {
 public:
  NthWriteFails(platform::SecureStore& inner, int failing) : inner_(inner), failing_(failing) {}
  Result<void> set(KeyId id, SecureBuffer value) override {
    if (++writes_ == failing_) return fail(AgentError::io(IoError::other("disk full")));
    return inner_.set(id, std::move(value));
  }
  Result<std::optional<SecureBuffer>> get(KeyId id) override { return inner_.get(id); }
  Result<void> remove(KeyId id) override { return inner_.remove(id); }

 private:
  platform::SecureStore& inner_;
  int failing_;
  int writes_ = 0;
};

// Renewals are due at once: the enrolment's certificate has ten days left.
class RenewalTest : public HeartbeatTest {
 protected:
  void SetUp() override {
    HeartbeatTest::SetUp();
    backend().configure(R"({"cert_validity_seconds":864000})");
    enrol();
    old_cert_ = *stored(KeyId::AgentCert);
    old_key_ = *stored(KeyId::AgentCertKey);
  }
  // One heartbeat with the stored identity; the certificate it presented.
  std::string beat() {
    const auto before = backend().requests("/api/agent/heartbeat").size();
    auto client = HttpClient::mtls(store());
    EXPECT_TRUE(client.ok()) << client.error().display();
    if (!client) return "";
    const HeartbeatRequest request{*stored(KeyId::DeviceId), config_.agent_version, "online", {}};
    auto sent = run(post_heartbeat(*client, config_, request));
    EXPECT_TRUE(sent.ok()) << sent.error().display();
    auto beats = backend().requests("/api/agent/heartbeat");
    EXPECT_EQ(beats.size(), before + 1);
    return beats.empty() ? "" : member_text(*beats.back().find("client_cert"), "pem");
  }
  std::string old_cert_;
  std::string old_key_;
};

TEST_F(RenewalTest, FaultyCertificateKeepsTheOldPair) {
  struct Case {
    const char* answer;
    std::string error;
  };
  const Case cases[] = {
      {"mismatched", "invalid certificate: renewed certificate: does not match the new key"},
      {"expired", "invalid certificate: renewed certificate: expired"},
      {"not_yet_valid", "invalid certificate: renewed certificate: not valid yet"},
      {"unparsable", "invalid certificate: renewed certificate: parse X.509: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    backend().configure(std::string(R"({"cert_refresh_answer":")") + c.answer + "\"}");
    auto client = HttpClient::mtls(store());
    ASSERT_TRUE(client.ok());
    auto rotated = run(refresh_cert_if_due(config_, store(), *client));
    ASSERT_FALSE(rotated.ok());
    EXPECT_EQ(rotated.error().display().rfind(c.error, 0), 0u) << rotated.error().display();
    EXPECT_EQ(*stored(KeyId::AgentCert), old_cert_);
    EXPECT_EQ(*stored(KeyId::AgentCertKey), old_key_);
    EXPECT_EQ(beat(), old_cert_);
  }
  // A good answer afterwards rotates as usual.
  backend().configure(R"({"cert_refresh_answer":null})");
  auto client = HttpClient::mtls(store());
  ASSERT_TRUE(client.ok());
  auto rotated = run(refresh_cert_if_due(config_, store(), *client));
  ASSERT_TRUE(rotated.ok()) << rotated.error().display();
  EXPECT_TRUE(*rotated);
  EXPECT_NE(*stored(KeyId::AgentCert), old_cert_);
  EXPECT_EQ(beat(), *stored(KeyId::AgentCert));
}

TEST_F(RenewalTest, StopBetweenAnyTwoWritesLeavesAMatchingPair) {
  // Write 1 stores the pair in agent_cert, 2 the key entry, 3 the plain certificate.
  struct Case {
    int failing;
    bool rotated;
  };
  const Case cases[] = {{1, false}, {2, true}, {3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    const auto cert_before = *stored(KeyId::AgentCert);
    auto client = HttpClient::mtls(store());
    ASSERT_TRUE(client.ok());
    NthWriteFails failing(store(), c.failing);
    auto rotated = run(refresh_cert_if_due(config_, failing, *client));
    ASSERT_EQ(rotated.ok(), c.rotated) << (rotated ? "" : rotated.error().display());
    const auto presented = beat();
    const auto served = backend().requests("/api/agent/cert/refresh");
    ASSERT_FALSE(served.empty());
    if (c.rotated) {
      // The new certificate is in use, with its own key (the backend checked it).
      EXPECT_NE(presented, cert_before);
      EXPECT_EQ(stored(KeyId::AgentCert)->rfind(presented, 0), 0u);
    } else {
      EXPECT_EQ(presented, cert_before);
      EXPECT_EQ(*stored(KeyId::AgentCert), cert_before);
    }
  }
}

TEST_F(RenewalTest, StoresOfThePreviousVersionStayReadable) {
  // Certificate and key in their own entries, as every store before held them.
  EXPECT_EQ(old_cert_.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(beat(), old_cert_);
  auto client = HttpClient::mtls(store());
  ASSERT_TRUE(client.ok());
  auto rotated = run(refresh_cert_if_due(config_, store(), *client));
  ASSERT_TRUE(rotated.ok()) << rotated.error().display();
  // After a complete renewal the entries have that same shape again.
  EXPECT_EQ(stored(KeyId::AgentCert)->find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(stored(KeyId::AgentCertKey)->rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(beat(), *stored(KeyId::AgentCert));
}

TEST_F(HeartbeatTest, RefreshAnswerWithoutExpiryStoresNothing) {
  enrol();
  const auto old_key = *stored(KeyId::AgentCertKey);
  backend().override_answer(
      "/api/agent/cert/refresh", 200,
      R"({"success":true,"data":{"agentCertificatePem":"x","agentCertificateFingerprint":"f"}})");
  auto client = HttpClient::mtls(store());
  ASSERT_TRUE(client.ok());
  auto rotated = run(refresh_cert_if_due(config_, store(), *client,
                                         system_clock::time_point(seconds(stored_not_after()))));
  ASSERT_FALSE(rotated.ok());
  EXPECT_EQ(rotated.error().kind(), AgentError::Kind::Json);
  EXPECT_EQ(*stored(KeyId::AgentCertKey), old_key);
}

TEST(CertificateValidityTest, ParseErrorsAndBoundaries) {
  auto no_pem = certificate_validity("not a certificate", system_clock::now());
  ASSERT_FALSE(no_pem.ok());
  EXPECT_EQ(no_pem.error().display().rfind("invalid certificate: parse PEM: ", 0), 0u);
  auto not_cert = certificate_validity(
      "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n",
      system_clock::now());
  ASSERT_FALSE(not_cert.ok());
  EXPECT_EQ(not_cert.error().display().rfind("invalid certificate: parse X.509: ", 0), 0u);
  auto bad_utf8 = certificate_validity("\xFF", system_clock::now());
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(
      bad_utf8.error().display(),
      "invalid certificate: cert PEM not UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST_F(HeartbeatTest, ValidityCountsWholeSecondsTowardZero) {
  enrol();
  const std::int64_t not_after = stored_not_after();
  const auto at = [&](std::int64_t offset_ms) {
    return system_clock::time_point(std::chrono::milliseconds(not_after * 1000 - offset_ms));
  };
  const auto pem = *stored(KeyId::AgentCert);
  struct Case {
    std::int64_t left_ms;
    std::int64_t days;
    bool due;
  };
  const Case cases[] = {
      {2'678'401'000, 31, false},
      {2'678'400'000, 31, false},
      {2'678'399'500, 30, true},
      {2'678'399'000, 30, true},
      {0, 0, true},
      {-86'400'000, -1, true},
  };
  for (const auto& c : cases) {
    auto v = certificate_validity(pem, at(c.left_ms));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->days_left, c.days) << c.left_ms;
    EXPECT_EQ(v->due, c.due) << c.left_ms;
  }
}

}  // namespace
}  // namespace quorin::backend
