/*
 * Checks the agent's HTTP message layer without a network. Hand-made responses go through the two
 * response readers, requests are built and inspected as plain values, and records are turned into
 * JSON text or read from it. Many expectations compare whole strings, so member order, null
 * against absent and the wording of errors are fixed here too. The tests share no state and need
 * no order.
 */
#include <gtest/gtest.h>

#include "backend/api.hpp"
#include "backend/records.hpp"

namespace quorin::backend {
namespace {

HttpResponse answer(std::uint16_t status, std::string body) { return {status, std::move(body)}; }

TEST(ReadApiResponseTest, SuccessEnvelopes) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> code;  // nullopt: a Json error
  };
  // The success member is checked for its type but not its value: false passes under a 200, "yes"
  // does not. Unknown members are skipped, nested ones included, but a second data member or text
  // after the closing brace makes the whole answer an error.
  const Case cases[] = {
      {"plain", R"({"success":true,"data":{"code":"123456","expiresAt":"t"}})", "123456"},
      {"success false still accepted", R"({"data":{"expiresAt":"t","code":"1"},"success":false})",
       "1"},
      {"unknown members skipped",
       R"({"success":true,"x":[1,{"y":2}],"data":{"code":"2","expiresAt":"t","z":null}})", "2"},
      {"data missing", R"({"success":true})", std::nullopt},
      {"data null", R"({"success":true,"data":null})", std::nullopt},
      {"trailing text", R"({"success":true,"data":{"code":"1","expiresAt":"t"}} x)", std::nullopt},
      {"duplicate data", R"({"success":true,"data":{"code":"1","expiresAt":"t"},"data":{}})",
       std::nullopt},
      {"success not a boolean", R"({"success":"yes","data":{"code":"1","expiresAt":"t"}})",
       std::nullopt},
      {"wrong type inside", R"({"success":true,"data":{"code":1,"expiresAt":"t"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_api_response<QuickSupportCodeResponse>(answer(200, c.body));
    if (c.code) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r->code, *c.code);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), AgentError::Kind::Json);
      EXPECT_EQ(r.error().display().rfind("json error: ", 0), 0u);
    }
  }
  // The column is where the inner object ends without the field: the text up to and including
  // "data": takes 23 characters and {"code":"1"} another 12, so its closing brace is column 35.
  // The 201 also shows that success is not tied to 200.
  auto missing = read_api_response<QuickSupportCodeResponse>(
      answer(201, R"({"success":true,"data":{"code":"1"}})"));
  EXPECT_EQ(missing.error().display(), "json error: missing field `expiresAt` at line 1 column 35");
}

TEST(ReadApiResponseTest, ErrorStatuses) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string display;
  };
  // Outside 2xx, error.message is shown when the body has one; otherwise the body itself is shown,
  // as with the 403 whose error object has only a code. The byte FF cannot occur in UTF-8 and
  // comes out as U+FFFD, the bytes EF BF BD. A redirect such as 302 counts as a rejection.
  const Case cases[] = {
      {401, R"({"success":false,"error":{"code":"X","message":"bad token"}})",
       "backend rejected request (401): bad token"},
      {500, "<html><body>oops</body></html>",
       "backend rejected request (500): <html><body>oops</body></html>"},
      {500, "", "backend rejected request (500): "},
      {403, R"({"error":{"code":"X"}})",
       R"(backend rejected request (403): {"error":{"code":"X"}})"},
      {502, "bad \xFF byte", "backend rejected request (502): bad \xEF\xBF\xBD byte"},
      {302, "moved", "backend rejected request (302): moved"},
  };
  for (const auto& c : cases) {
    auto r = read_api_response<QuickSupportCodeResponse>(answer(c.status, c.body));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.display);
  }
}

// This reader does not parse a 2xx body, so an empty one or plain text is fine. On failure it
// keeps the JSON as it came, where read_api_response would show only the message "m".
TEST(ReadNoRecordResponseTest, TwoXxIsSuccessOtherwiseTheWholeBody) {
  EXPECT_TRUE(read_no_record_response(answer(204, "")).ok());
  EXPECT_TRUE(read_no_record_response(answer(200, "not json at all")).ok());
  auto r = read_no_record_response(
      answer(403, R"({"success":false,"error":{"code":"X","message":"m"}})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().display(),
      R"(backend rejected request (403): {"success":false,"error":{"code":"X","message":"m"}})");
  EXPECT_EQ(read_no_record_response(answer(500, "")).error().display(),
            "backend rejected request (500): ");
}

TEST(RequestBuilderTest, JsonBodyAndHeaders) {
  auto r = set_json_body(api_post("https://h/x"), QuickSupportCodeRequest{"dev-1"});
  EXPECT_EQ(r.method, "POST");
  ASSERT_TRUE(r.body.has_value());
  EXPECT_EQ(*r.body, R"({"deviceId":"dev-1"})");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0],
            (std::pair<std::string, std::string>{"Content-Type", "application/json"}));

  // The header name is matched without regard to case, so the lower-case one already present
  // prevents a second. Only the count is fixed here, not which value stays.
  HttpRequest typed = api_post("https://h/x");
  typed.headers.emplace_back("content-type", "text/plain");
  typed = set_json_body(std::move(typed), QuickSupportCodeRequest{"d"});
  EXPECT_EQ(typed.headers.size(), 1u);

  auto authed = bearer_auth(api_post("https://h/x"), "abc");
  EXPECT_TRUE(authed.sensitive);
  EXPECT_EQ(authed.headers.back().second, "Bearer abc");
  // Line feed, carriage return, DEL and NUL may not stand in a header value. The last string needs
  // its explicit length of 3, since it would otherwise end at the NUL and be a plain "a". The
  // failure is stored in the request, and its text must not repeat the token, which could then end
  // up in a log.
  for (std::string bad :
       {std::string("a\nb"), std::string("a\rb"), std::string("a\x7f"), std::string("a\0b", 3)}) {
    auto broken = bearer_auth(api_post("https://h/x"), bad);
    ASSERT_TRUE(broken.build_error.has_value());
    EXPECT_EQ(broken.build_error->display().find(bad), std::string::npos);
  }
  // Tab is the one control character a header value may hold.
  EXPECT_FALSE(bearer_auth(api_post("https://h/x"), "a\tb").build_error.has_value());
}

TEST(RequestBodyTest, MembersInDeclarationOrderOrKeyOrder) {
  // The records are filled by position, so a member added in the middle shifts the values after it
  // here as well as the JSON text.
  EnrollRequest e{"dev", "host", "os", "1", "0.2.8", "fp", "pk", std::string("csr")};
  EXPECT_EQ(
      json::to_string(e),
      R"({"deviceName":"dev","hostname":"host","osName":"os","osVersion":"1","agentVersion":"0.2.8","deviceFingerprintHash":"fp","devicePublicKey":"pk","csrPem":"csr"})");
  // An empty optional is written as null, not left out. The closing brace in the searched text
  // also fixes csrPem as the last member.
  e.csrPem.reset();
  EXPECT_NE(json::to_string(e).find(R"("csrPem":null})"), std::string::npos);
  PairRequest p{"dev", "host", "os", "1", "0.2.8", "fp", "pk", "csr", false};
  const std::string pair_text = json::to_string(p);
  const std::string tail = R"("csrPem":"csr","persistentAccessEnabled":false})";
  EXPECT_EQ(pair_text.substr(pair_text.size() - tail.size()), tail);
  EXPECT_EQ(json::to_string(consent_body(false, "d", "s")),
            R"({"accept":false,"deviceId":"d","sessionId":"s"})");
  // No password gives null and an empty password gives "", so the receiver can tell the two apart.
  EXPECT_EQ(json::to_string(unattended_password_body("d", std::nullopt)),
            R"({"deviceId":"d","password":null})");
  EXPECT_EQ(json::to_string(unattended_password_body("d", std::string(""))),
            R"({"deviceId":"d","password":""})");
  // Floats are written in their own precision and keep a decimal part: 12.0f gives 12.0, and 0.1f
  // gives 0.1, not the 0.10000000149011612 it would become as a double.
  HeartbeatRequest h{"d", "0.2.8", "online", {12.0f, 0.1f, 3599}};
  EXPECT_EQ(
      json::to_string(h),
      R"({"deviceId":"d","agentVersion":"0.2.8","status":"online","metrics":{"cpuUsage":12.0,"ramUsage":0.1,"uptimeSeconds":3599}})");
  EXPECT_EQ(json::to_string(SupportCodeResult{"c", "e", "d"}),
            R"({"code":"c","expiresAt":"e","deviceId":"d"})");
  EXPECT_EQ(json::to_string(StagedUpdate{"1.2", "/tmp/x", true}),
            R"({"version":"1.2","path":"/tmp/x","isMandatory":true})");
}

TEST(AnswerRecordTest, PresenceRules) {
  // planTier may be absent, but a name that is not known, such as GOLD, fails the whole record
  // instead of leaving the field empty.
  auto hb = json::from_text<HeartbeatResponse>(R"({"serverTime":"t","requireRepair":false})");
  ASSERT_TRUE(hb.ok());
  EXPECT_FALSE(hb->planTier.has_value());
  hb = json::from_text<HeartbeatResponse>(
      R"({"serverTime":"t","requireRepair":true,"planTier":"TIER_TEAM"})");
  ASSERT_TRUE(hb.ok());
  EXPECT_EQ(hb->planTier, PlanTier::Team);
  EXPECT_FALSE(json::from_text<HeartbeatResponse>(
                   R"({"serverTime":"t","requireRepair":true,"planTier":"GOLD"})")
                   .ok());
  EXPECT_TRUE(json::from_text<LoginResponse>(R"({"accessToken":"a"})").ok());
  // A null agentCertificateKeyPem is accepted. The refused text after it drops expiresAt as well
  // as that member.
  EXPECT_TRUE(
      json::from_text<EnrollResponse>(
          R"({"deviceId":"d","quorinId":"q","agentCertificatePem":"p","agentCertificateKeyPem":null,"agentCertificateFingerprint":"f","expiresAt":"e"})")
          .ok());
  EXPECT_FALSE(
      json::from_text<EnrollResponse>(
          R"({"deviceId":"d","quorinId":"q","agentCertificatePem":"p","agentCertificateFingerprint":"f"})")
          .ok());
  // An answer without a session is valid and leaves the optional empty. A session that is present
  // must itself be readable, or the whole answer fails.
  auto poll = json::from_text<SessionPollResponse>(R"({})");
  ASSERT_TRUE(poll.ok());
  EXPECT_FALSE(poll->session.has_value());
  EXPECT_FALSE(
      json::from_text<SessionPollResponse>(
          R"({"session":{"sessionId":"s","sessionType":"t","status":"x","signalingUrl":"u","connectToken":null,"iceServers":[]}})")
          .ok());
  // WebRTC's own RTCIceServer allows a bare string for urls; this record does not.
  EXPECT_FALSE(json::from_text<WireIceServer>(R"({"urls":"stun:x"})").ok());
  auto pending = json::from_text<PendingConsentResponse>(
      R"({"pending":[{"sessionId":"s","createdAt":"c","extra":1}]})");
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(pending->pending.size(), 1u);
  // One bad entry refuses the whole list, whereas the unknown member above was skipped.
  EXPECT_FALSE(
      json::from_text<PendingConsentResponse>(R"({"pending":[{"sessionId":"s","createdAt":null}]})")
          .ok());
  // A null checksum reads as an empty optional, the same as a value that was not given.
  auto update = json::from_text<UpdateCheckResponse>(
      R"({"hasUpdate":true,"isMandatory":false,"checksumSha256":null})");
  ASSERT_TRUE(update.ok());
  EXPECT_FALSE(update->checksumSha256.has_value());
}

}  // namespace
}  // namespace quorin::backend
