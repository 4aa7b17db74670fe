/*
 * Drives login, pairing and the support-code request end to end, then compares the requests the
 * test backend recorded with the entries left in the key store. The sequence is fixed: the login
 * yields a token, pairing sends it with a new key, and the code request sends it again for the
 * device just paired. Failure cases script one answer beforehand and check two things: which later
 * requests were not made, and what the store holds. The last tests cover the saved login, which is
 * kept in the same store as the device identity.
 */
#include <gtest/gtest.h>

#include "backend/api_client.hpp"
#include "backend/commands.hpp"
#include "backend/pairing.hpp"
#include "backend_test_env.hpp"

namespace quorin::backend {
namespace {

using platform::KeyId;
using quorin::testing::member_text;
using quorin::testing::parse_json;
using quorin::testing::run;

constexpr std::string_view kEmail = "user@example.com";
constexpr std::string_view kPassword = "correct horse battery staple";

class PairingTest : public quorin::testing::BackendTest {
 protected:
  // Each call builds its own SecureBuffer and goes through the whole sequence with the fixture's
  // config and store, so calling it twice in one test means pairing twice over the same entries.
  Result<SupportCodeResult> pair(std::string_view password = kPassword) {
    return run(login_and_pair(std::string(kEmail), SecureBuffer(password), config_, store()));
  }
  // QuorinId is skipped because pairing does not write it, so finding it would say nothing about a
  // failed pairing. A single other entry with a value is enough to return false.
  bool nothing_stored() {
    for (KeyId id : platform::kAllKeyIds) {
      if (id != KeyId::QuorinId && store().get(id)->has_value()) return false;
    }
    return true;
  }
};

TEST_F(PairingTest, LogsInPairsAndGetsACodeWithTheExactBodies) {
  // Seeded with a known value so that a pairing which cleared or replaced the address would show
  // up in the comparison below.
  ASSERT_TRUE(store().set_bytes(KeyId::QuorinId, std::string_view("111222333")).ok());
  auto result = pair();
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->code.size(), 6u);
  EXPECT_EQ(*stored(KeyId::DeviceId), result->deviceId);
  EXPECT_EQ(*stored(KeyId::QuorinId), "111222333");  // pairing never writes the address

  auto login = backend().requests("/api/auth/login");
  ASSERT_EQ(login.size(), 1u);
  // Comparing the raw text rather than parsed JSON also pins the member order and the absence of
  // spaces.
  EXPECT_EQ(member_text(login[0], "body"),
            R"({"email":"user@example.com","password":"correct horse battery staple"})");

  auto pair_req = backend().requests("/api/agent/pair");
  ASSERT_EQ(pair_req.size(), 1u);
  const std::string token = member_text(*login[0].find("headers"), "Authorization");
  // The login is what obtains the token, so it must go out without one.
  EXPECT_EQ(token, "");
  const std::string auth = member_text(*pair_req[0].find("headers"), "Authorization");
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means
  // "starts with"; the rest of the token differs and is not compared.
  EXPECT_EQ(auth.rfind("Bearer tok_", 0), 0u);
  const std::string body = member_text(pair_req[0], "body");
  // The key and certificate request in the body are new for each pairing, so the whole body has no
  // fixed text. Only its end is compared, which pins the flag as false and as the last member.
  const std::string tail = R"(,"persistentAccessEnabled":false})";
  EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
  // A missing csrPem fails here too: find then returns npos, the largest value, which is not less
  // than any position.
  EXPECT_LT(body.find("\"csrPem\":"), body.find("\"persistentAccessEnabled\":"));
  EXPECT_EQ(member_text(parse_json(body), "devicePublicKey"), *stored(KeyId::IdentityPublic));

  auto code = backend().requests("/api/quick-support/code");
  ASSERT_EQ(code.size(), 1u);
  EXPECT_EQ(member_text(code[0], "body"), R"({"deviceId":")" + result->deviceId + "\"}");
  // The code request must carry the very token that pairing used, not one from a second login.
  EXPECT_EQ(member_text(*code[0].find("headers"), "Authorization"), auth);
  EXPECT_EQ(json::to_string(*result), R"({"code":")" + result->code + R"(","expiresAt":")" +
                                          result->expiresAt + R"(","deviceId":")" +
                                          result->deviceId + "\"}");
}

TEST_F(PairingTest, SecondCallReplacesTheIdentity) {
  ASSERT_TRUE(pair().ok());
  // These are copies, so the second pairing cannot change them and the comparisons below really
  // set old against new.
  const auto id = *stored(KeyId::DeviceId);
  const auto key = *stored(KeyId::AgentCertKey);
  const auto pub = *stored(KeyId::IdentityPublic);
  ASSERT_TRUE(pair().ok());
  EXPECT_NE(*stored(KeyId::DeviceId), id);
  EXPECT_NE(*stored(KeyId::AgentCertKey), key);
  EXPECT_NE(*stored(KeyId::IdentityPublic), pub);
}

TEST_F(PairingTest, RefusedLoginStoresNothingAndDoesNotPair) {
  auto result = pair("wrong password");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "backend rejected request (401): invalid email or password");
  // The 401 has to end the sequence at the login; without a token there is nothing to pair with.
  EXPECT_TRUE(backend().requests("/api/agent/pair").empty());
  EXPECT_TRUE(nothing_stored());
}

TEST_F(PairingTest, TokenWithLineFeedFailsBeforeSending) {
  // In a raw string the backslash and the n stay two characters, so the JSON parser is what turns
  // them into a real line feed inside the token. In an Authorization header that line feed would
  // end the header early, hence the refusal before the pairing request.
  backend().override_answer("/api/auth/login", 200,
                            R"({"success":true,"data":{"accessToken":"abc\ndef"}})", 1);
  auto result = pair();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), AgentError::Kind::Http);
  EXPECT_EQ(result.error().display().find("abc"), std::string::npos);  // no token in the text
  EXPECT_TRUE(backend().requests("/api/agent/pair").empty());
  EXPECT_TRUE(nothing_stored());
}

TEST_F(PairingTest, LoginAnswerShapes) {
  // The answer is well-formed and reports success but lacks the token. Only the start of the
  // message is compared, as the text after the field name is not part of the rule.
  backend().override_answer("/api/auth/login", 200, R"({"success":true,"data":{"userId":"u"}})", 1);
  auto missing = pair();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display().rfind("json error: missing field `accessToken`", 0), 0u);
  EXPECT_TRUE(backend().requests("/api/agent/pair").empty());
}

TEST_F(PairingTest, FailedCodeRequestLeavesTheComputerPaired) {
  // The code is requested after pairing has stored its entries, so this failure returns an error
  // and yet leaves a complete identity behind. The empty body leaves nothing after the colon in
  // the message.
  backend().override_answer("/api/quick-support/code", 500, "", 1);
  auto result = pair();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "backend rejected request (500): ");
  auto pair_req = backend().requests("/api/agent/pair");
  ASSERT_EQ(pair_req.size(), 1u);
  EXPECT_TRUE(stored(KeyId::DeviceId).has_value());
  EXPECT_TRUE(stored(KeyId::AgentCert).has_value());
}

TEST_F(PairingTest, FaultyCertificateIsNotStoredAndTheIdentityStays) {
  ASSERT_TRUE(pair().ok());
  // Absent entries are recorded as nullopt, so the later comparison also catches an entry that a
  // failed pairing adds. The order is that of kAllKeyIds, which the loop below repeats to match by
  // index.
  std::vector<std::optional<std::string>> before;
  for (KeyId id : platform::kAllKeyIds) before.push_back(stored(id));
  struct Case {
    const char* answer;
    std::string error;
  };
  // Each error is the beginning of the expected message; the parse error goes on with details that
  // are not compared.
  const Case cases[] = {
      {"garbage", "invalid certificate: pairing certificate: parse PEM: "},
      {"mismatched", "invalid certificate: pairing certificate: does not match the new key"},
      {"expired", "invalid certificate: pairing certificate: expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    backend().configure(std::string(R"({"pair_cert_answer":")") + c.answer + "\"}");
    // The successful pairing above already asked for a code, so the test compares counts instead
    // of expecting none. An unchanged count shows that the bad certificate stopped the sequence
    // before the code request.
    const auto codes = backend().requests("/api/quick-support/code").size();
    auto result = pair();
    ASSERT_FALSE(result.ok()) << "paired; agent_cert holds " << *stored(KeyId::AgentCert);
    EXPECT_EQ(result.error().display().rfind(c.error, 0), 0u) << result.error().display();
    EXPECT_EQ(backend().requests("/api/quick-support/code").size(), codes);
    std::size_t i = 0;
    for (KeyId id : platform::kAllKeyIds) {
      EXPECT_EQ(stored(id), before[i++]) << platform::key_id_name(id);
    }
  }
  // The identity kept still works.
  EXPECT_TRUE(run(fetch_pending_session(config_, store())).ok());
}

TEST_F(PairingTest, RememberedLoginIsSavedOnlyWhenAsked) {
  // The call with false comes first, while no login is saved, so the missing email afterwards
  // shows that this call wrote nothing.
  auto forgetful = run(
      get_support_code_with(config_, store(), std::string(kEmail), SecureBuffer(kPassword), false));
  ASSERT_TRUE(forgetful.ok());
  EXPECT_FALSE(stored(KeyId::SavedEmail).has_value());
  auto saved = run(
      get_support_code_with(config_, store(), std::string(kEmail), SecureBuffer(kPassword), true));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*stored(KeyId::SavedEmail), kEmail);
  EXPECT_EQ(*stored(KeyId::SavedPassword), kPassword);
  // A failing call never removes the saved login.
  auto failed = run(get_support_code_with(config_, store(), std::string(kEmail),
                                          SecureBuffer(std::string_view("nope")), true));
  ASSERT_FALSE(failed.ok());
  // Saving was asked for here as well, yet the refused "nope" must not replace the password that
  // worked.
  EXPECT_EQ(*stored(KeyId::SavedPassword), kPassword);
}

TEST_F(PairingTest, AutoSupportCodeUsesTheSavedLogin) {
  auto none = run(auto_support_code_with(config_, store()));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, "no-saved-session");
  ASSERT_TRUE(store().set_bytes(KeyId::SavedEmail, kEmail).ok());
  // An email without a password counts as no saved login at all, and as the next check shows,
  // neither attempt reaches the backend.
  auto half = run(auto_support_code_with(config_, store()));
  ASSERT_FALSE(half.ok());
  EXPECT_EQ(half.error().text, "no-saved-session");
  EXPECT_TRUE(backend().requests().empty());

  ASSERT_TRUE(store().set_bytes(KeyId::SavedPassword, kPassword).ok());
  auto code = run(auto_support_code_with(config_, store()));
  ASSERT_TRUE(code.ok()) << code.error().text;
  EXPECT_EQ(code->deviceId, *stored(KeyId::DeviceId));

  // A saved login that the backend refuses is reported with the backend's own message, which keeps
  // it distinct from "no-saved-session".
  ASSERT_TRUE(store().set_bytes(KeyId::SavedPassword, std::string_view("stale")).ok());
  auto refused = run(auto_support_code_with(config_, store()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "backend rejected request (401): invalid email or password");

  forget_session_with(store());
  EXPECT_FALSE(stored(KeyId::SavedEmail).has_value());
  EXPECT_FALSE(stored(KeyId::SavedPassword).has_value());
  forget_session_with(store());  // nothing to delete is fine
}

}  // namespace
}  // namespace quorin::backend
