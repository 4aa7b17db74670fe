/*
 * Pins down the exact display and debug texts of the agent's error type, the numeric order of its
 * kinds, and the quoting used in debug output. It also checks that the result macro hands an error
 * up through nested calls. The texts are compared in full, so a change of wording, punctuation or
 * field order fails here.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorin {
namespace {

// One error with both of its renderings, so that a single loop can check the two forms against
// each other's source value.
struct ErrorCase {
  AgentError error;
  std::string display;
  std::string debug;
};

TEST(AgentError, DisplayAndDebugTexts) {
  // An errno value gains the system's text and "(os error 2)", while IoError::other shows its
  // message alone. An empty backend message still leaves the colon and space at the end of the
  // display text.
  const std::vector<ErrorCase> cases = {
      {AgentError::config("bad"), "config error: bad", R"(Config("bad"))"},
      {AgentError::io(IoError::from_errno(ENOENT)),
       "io error: No such file or directory (os error 2)",
       R"(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))"},
      {AgentError::io(IoError::other("short write")), "io error: short write",
       R"(Io(Custom { kind: Other, error: "short write" }))"},
      {AgentError::http(HttpError{"Timeout", "https://a/b", "timed out"}),
       "http error: error sending request for url (https://a/b): timed out",
       R"(Http(HttpError { kind: Timeout, url: "https://a/b", message: "timed out" }))"},
      {AgentError::json(json::JsonError("missing field `data`", 1, 15)),
       "json error: missing field `data` at line 1 column 15",
       R"(Json(Error("missing field `data`", line: 1, column: 15)))"},
      {AgentError::crypto("sign"), "crypto error: sign", R"(Crypto("sign"))"},
      {AgentError::key_store("CryptUnprotectData failed"),
       "key store error: CryptUnprotectData failed", R"(KeyStore("CryptUnprotectData failed"))"},
      {AgentError::not_paired(), "not paired \u2014 call `pair_device` first", "NotPaired"},
      {AgentError::backend(403, "forbidden"), "backend rejected request (403): forbidden",
       R"(Backend { status: 403, message: "forbidden" })"},
      {AgentError::backend(500, ""),
       "backend rejected request (500): ", R"(Backend { status: 500, message: "" })"},
      {AgentError::certificate("from_pem: x"), "invalid certificate: from_pem: x",
       R"(Certificate("from_pem: x"))"},
      {AgentError::fence("stale"), "fencing token rejected: stale", R"(Fence("stale"))"},
      {AgentError::internal("encode: -1"), "internal: encode: -1", R"(Internal("encode: -1"))"},
      // Texts are inserted whole and escaped only in the debug form.
      {AgentError::internal("a \"q\"\n\\"), "internal: a \"q\"\n\\", R"(Internal("a \"q\"\n\\"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(AgentError, NotPairedIsThe39ByteTextWithAnEmDash) {
  const auto text = AgentError::not_paired().display();
  // The size is in bytes: 36 ASCII characters plus 3 for the dash.
  EXPECT_EQ(text.size(), 39u);
  EXPECT_NE(text.find("\xE2\x80\x94"), std::string::npos);
}

TEST(AgentError, VariantsKeepTheirDeclarationOrder) {
  EXPECT_EQ(AgentError::config("").kind(), AgentError::Kind::Config);
  // Kinds count from 0 at Config, so Internal, the eleventh, is 10 and Backend is 7. A kind
  // inserted before them would shift both numbers.
  EXPECT_EQ(static_cast<int>(AgentError::internal("").kind()), 10);
  EXPECT_EQ(static_cast<int>(AgentError::backend(1, "").kind()), 7);
  // The pointer must be checked before the next line reads the status through it.
  ASSERT_NE(AgentError::backend(418, "x").get<AgentError::Backend>(), nullptr);
  EXPECT_EQ(AgentError::backend(418, "x").get<AgentError::Backend>()->status, 418);
}

TEST(DebugQuote, EscapesControlCharacters) {
  // The \0 ends this literal when it is read as a C string, so it is missing from the expected
  // text. The next check passes a length of 3 to keep the zero byte.
  EXPECT_EQ(debug_quote("\x01\x7f\t\0"), "\"\\u{1}\\u{7f}\\t\"");
  EXPECT_EQ(debug_quote(std::string_view("a\0b", 3)), "\"a\\0b\"");
  EXPECT_EQ(debug_quote("İzin"), "\"İzin\"");
}

Result<int> half(int v) {
  if (v % 2 != 0) return fail(AgentError::internal("odd"));
  return v / 2;
}

// Each macro line either binds the value or returns the error from this function. For 8 the steps
// are 4 and then 2; for 6 the first half gives 3, and the second call fails as odd.
Result<int> quarter(int v) {
  QUORIN_TRY_ASSIGN(const int h, half(v));
  QUORIN_TRY_ASSIGN(const int q, half(h));
  return q;
}

TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  const auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "internal: odd");
}

}  // namespace
}  // namespace quorin
