// The start record of a session as start_session reads it, and how the poll
// builds it from a pending session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/parser.hpp"
#include "session/session_params.hpp"

namespace quorin::session {
namespace {

// Three conversions that lead to a SessionParams are checked as plain functions, with neither
// runtime nor network. Reading tests take JSON text, either literal or made from one minimal
// record by replacing, adding or removing a key, then parse it and hand the value to
// read_session_params. A refusal is compared by its exact message, so the wording is part of what
// is fixed here. The remaining tests cover how a signaling URL is joined to its base, and how a
// polled session goes through that same joining and gets its picture settings.
json::JsonResult<SessionParams> read(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(std::move(value).error());
  return read_session_params(*value);
}

// Gives "ok" for accepted text, so that one column of a table can hold both acceptances and
// messages.
std::string read_error(std::string_view text) {
  auto r = read(text);
  return r.ok() ? "ok" : r.error().display();
}

// Holds each key of the record but connectToken, the one that may be absent. It is written without
// spaces and with no comma inside a value, because the two helpers below cut it by searching for
// the quoted key with its colon and then for the next comma or brace.
constexpr std::string_view kMinimal =
    R"({"sessionId":"a","signalingUrl":"wss://h/s","deviceJwt":"","iceServers":[],"bitrateKbps":0,"fps":0,"width":0,"height":0})";

// Replaces the key's value, or puts the key first in the object when it is not there: fps with -1
// turns "fps":0 into "fps":-1, while connectToken with null is inserted right after the opening
// brace. The value is raw JSON, so a string has to bring its own quotes.
std::string with(std::string_view key, std::string_view value) {
  std::string text(kMinimal);
  const std::string needle = "\"" + std::string(key) + "\":";
  auto at = text.find(needle);
  if (at == std::string::npos) {
    text.insert(1, needle + std::string(value) + ",");
    return text;
  }
  auto start = at + needle.size();
  // For an array the search starts at its closing bracket, so that the whole of it is replaced.
  auto end = text.find_first_of(",}", text[start] == '[' ? text.find(']', start) : start);
  text.replace(start, end - start, value);
  return text;
}

// The key must be one that kMinimal holds, since the position found is used unchecked.
std::string without(std::string_view key) {
  std::string text(kMinimal);
  const std::string needle = "\"" + std::string(key) + "\":";
  auto at = text.find(needle);
  auto end = text.find_first_of(",}", text[at + needle.size()] == '[' ? text.find(']', at) : at);
  // The comma after the value goes with it, or the object would have two in a row or start with
  // one.
  if (text[end] == ',') ++end;
  text.erase(at, end - at);
  // The last key has no comma after it, so the one before it is left over: without height the text
  // would end in "width":0,} and not parse.
  if (text[text.size() - 2] == ',') text.erase(text.size() - 2, 1);
  return text;
}

TEST(SessionParamsRead, MinimalRecord) {
  auto r = read(kMinimal);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->session_id, "a");
  EXPECT_FALSE(r->connect_token.has_value());
  EXPECT_TRUE(r->ice_servers.empty());
  EXPECT_EQ(r->fps, 0u);

  // Null counts as absent, but an empty string is a token that is present.
  auto null_token = read(with("connectToken", "null"));
  ASSERT_TRUE(null_token.ok());
  EXPECT_FALSE(null_token->connect_token.has_value());

  auto empty_token = read(with("connectToken", R"("")"));
  ASSERT_TRUE(empty_token.ok());
  EXPECT_EQ(empty_token->connect_token, std::optional<std::string>(""));

  // Unknown keys are ignored, the resume token included.
  EXPECT_EQ(read_error(with("resumeToken", R"("r")")), "ok");
}

TEST(SessionParamsRead, Refusals) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The limits of u32 are tried on both sides: 4294967295 is read, 4294967296 is not. The record
  // and each ICE entry may also be arrays, in declaration order, and then need their full length:
  // the token can be left out of an object, but an array must hold null in its place, so eight
  // elements are refused where nine are read.
  const std::vector<Case> cases = {
      {without("deviceJwt"), "missing field `deviceJwt`"},
      {with("fps", "-1"), "invalid value: integer `-1`, expected u32"},
      {with("fps", "30.5"), "invalid type: floating point `30.5`, expected u32"},
      {with("fps", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {with("fps", "4294967295"), "ok"},
      {with("sessionId", "null"), "invalid type: null, expected a string"},
      {with("iceServers", R"({"urls":[]})"), "invalid type: map, expected a sequence"},
      {with("iceServers", R"([{"urls":"stun:h"}])"),
       "invalid type: string \"stun:h\", expected a sequence"},
      {with("iceServers", R"([{"urls":[]}])"), "ok"},
      {with("iceServers", R"([[["stun:h"],"u",null]])"), "ok"},
      {with("iceServers", R"([["stun:h","u",null]])"),
       "invalid type: string \"stun:h\", expected a sequence"},
      {with("iceServers", R"([[["stun:h"],"u"]])"),
       "invalid length 2, expected struct IceServerEntry with 3 elements"},
      {with("iceServers", R"([5])"), "invalid type: integer `5`, expected struct IceServerEntry"},
      {"5", "invalid type: integer `5`, expected struct SessionParams"},
      {R"(["a","wss://h","",null,[],1,2,3,4])", "ok"},
      {R"(["a","wss://h","",null,[],1,2,3])",
       "invalid length 8, expected struct SessionParams with 9 elements"},
      {R"(["a","wss://h","",null,[],1,2,3,4,5])",
       "invalid length 10, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.text), c.expected) << c.text;
  }
  // The first missing field in declaration order is named.
  std::string neither = without("sessionId");
  // Cuts the eight characters of "fps":0, so that two fields are missing at once.
  neither.replace(neither.find("\"fps\":0,"), 8, "");
  EXPECT_EQ(read_error(neither), "missing field `sessionId`") << neither;
}

TEST(SessionParamsRead, IceServerEntriesKeepTheirFields) {
  // One bad entry refuses the whole record, although its neighbours are well formed.
  auto r = read(with(
      "iceServers",
      R"([{"urls":["stun:a","stun:b"]},["turn:t"],{"urls":["turn:u"],"username":"u","credential":"c"}])"));
  // The second entry is an array of one element: too short.
  ASSERT_FALSE(r.ok());
  // The same list without the short entry is read, which shows that nothing else in it was at
  // fault.
  auto ok = read(with(
      "iceServers",
      R"([{"urls":["stun:a","stun:b"]},{"urls":["turn:u"],"username":"u","credential":"c"}])"));
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  ASSERT_EQ(ok->ice_servers.size(), 2u);
  EXPECT_EQ(ok->ice_servers[0].urls, (std::vector<std::string>{"stun:a", "stun:b"}));
  EXPECT_FALSE(ok->ice_servers[0].username.has_value());
  EXPECT_EQ(ok->ice_servers[1].credential, std::optional<std::string>("c"));
}

TEST(SignalingWsUrl, RewritesSchemesAndJoinsPaths) {
  struct Case {
    std::string base;
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https://host/", "room/7", "wss://host/room/7"},
      {"https://host/", "/room/7", "wss://host/room/7"},
      {"http://host/base//", "room/7", "ws://host/base/room/7"},
      {"https://api", "https://host/s", "wss://host/s"},
      {"https://api", "http://host/s", "ws://host/s"},
      {"https://api", "wss://host/s", "wss://host/s"},
      {"https://api", "ws://host/s", "ws://host/s"},
      {"https://api", "HTTPS://host/s", "wss://api/HTTPS://host/s"},
      {"https://api", "", "wss://api/"},
      {"api.local:8443", "s", "api.local:8443/s"},
      {"https://api///", "/", "wss://api/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signaling_ws_url(c.base, c.url), c.expected) << c.base << " + " << c.url;
  }
}

TEST(SessionParamsFromPending, PolledSessionsStartWithFixedPicture) {
  backend::PendingSession pending;
  pending.sessionId = "sess-1";
  pending.sessionType = "support";
  pending.status = "anything";
  pending.signalingUrl = "/signal";
  pending.connectToken = "";
  pending.iceServers = {{{"stun:s"}, std::nullopt, std::nullopt},
                        {{"turn:t", "turns:t"}, std::string("u"), std::string("p")}};

  // The base ends in a slash and the path starts with one; the result has a single slash and the
  // wss scheme.
  const SessionParams p = session_params_from_pending("https://api.example/", pending);
  EXPECT_EQ(p.session_id, "sess-1");
  EXPECT_EQ(p.signaling_url, "wss://api.example/signal");
  EXPECT_EQ(p.device_jwt, "");
  EXPECT_EQ(p.connect_token, std::optional<std::string>(""));  // present even when empty
  ASSERT_EQ(p.ice_servers.size(), 2u);
  EXPECT_FALSE(p.ice_servers[0].username.has_value());
  EXPECT_EQ(p.ice_servers[1].urls, (std::vector<std::string>{"turn:t", "turns:t"}));
  EXPECT_EQ(p.ice_servers[1].credential, std::optional<std::string>("p"));
  // Nothing set in the pending session supplies these four figures; they come from the conversion
  // itself.
  EXPECT_EQ(p.bitrate_kbps, 2000u);
  EXPECT_EQ(p.fps, 30u);
  EXPECT_EQ(p.width, 1280u);
  EXPECT_EQ(p.height, 720u);

  // An empty list stays empty: no default server is put in.
  pending.iceServers.clear();
  EXPECT_TRUE(session_params_from_pending("https://api", pending).ice_servers.empty());
}

}  // namespace
}  // namespace quorin::session
