// The strict reader: every rule is exercised through small records declared the
// way the agent's own records are.
#include "core/json/read.hpp"

#include <gtest/gtest.h>

#include "core/json/write.hpp"
#include "core/uuid.hpp"

namespace quorin::json::test {

// ---------------------------------------------------------------- fixtures

struct Ice {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

// Read through from_value, as command arguments are. The four integers are unsigned 32-bit, so
// 4294967295 is accepted, while 4294967296 and -1 are refused as invalid values.
struct Params {
  std::string session_id;
  std::string signaling_url;
  std::string device_jwt;
  // Absent and null both give nullopt, but an empty string stays a present, empty token.
  std::optional<std::string> connect_token;
  std::vector<Ice> ice_servers;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The enumerators are matched to the names in Enum by position, so the two lists must keep the
// same order. Role has no Server, which is why an offer from "server" is refused while a bye from
// "server" is accepted.
enum class Role : std::uint8_t { Device, Viewer };
enum class Party : std::uint8_t { Device, Viewer, Server };
enum class Code : std::uint8_t { AuthFailed, SessionNotFound, RoleTaken };

// Only the candidate text is required. The other members may be missing from an object, and also
// from the end of an array.
struct Payload {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  // Accepts 0 to 65535. 65536 and -1 are invalid values, while 0.0 is an invalid type because it
  // is not written as an integer.
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

struct Offer {
  std::string session_id;
  std::string sdp;
  Role from{};
};
struct IceMsg {
  std::string session_id;
  Payload candidate;
  Role from{};
};
// The sender is a Party here and not a Role, so the server may end a session too.
struct Bye {
  std::string session_id;
  Party from{};
  std::optional<std::string> reason;
};
struct Failure {
  Code code{};
  std::string message;
  std::optional<std::string> session_id;
};

using Message = std::variant<Offer, IceMsg, Bye, Failure>;

struct Envelope {
  bool success = false;
  // A raw Value takes whatever JSON is there, null included, but the member itself must be
  // present.
  Value data;
};

// Covers the scalar types the other records lack: both float widths, a signed integer, a member
// with a default, and a UUID.
struct Metrics {
  float cpu = 0;
  double ram = 0;
  std::int32_t delta = 0;
  bool on = false;
  std::optional<Uuid> id;
};

}  // namespace quorin::json::test

namespace quorin::json {
using namespace test;

template <>
struct Record<Ice> {
  // This text appears in type and length errors, such as "expected struct IceServerEntry with 3
  // elements".
  static constexpr std::string_view description = "struct IceServerEntry";
  // The tuple order is also the order of the array form: [["stun:x"],"u",null] fills urls,
  // username and credential. An `optional` member may be left out of an object, but in an array
  // its place must be filled, so a one-element array is refused.
  static constexpr auto fields =
      std::make_tuple(required("urls", &Ice::urls), optional("username", &Ice::username),
                      optional("credential", &Ice::credential));
};
template <>
struct Record<Params> {
  static constexpr std::string_view description = "struct SessionParams";
  // Nine entries, so the array form needs exactly nine elements, with null standing in for an
  // absent token. The order also decides which missing field is reported first.
  static constexpr auto fields = std::make_tuple(
      required("sessionId", &Params::session_id), required("signalingUrl", &Params::signaling_url),
      required("deviceJwt", &Params::device_jwt), optional("connectToken", &Params::connect_token),
      required("iceServers", &Params::ice_servers), required("bitrateKbps", &Params::bitrate_kbps),
      required("fps", &Params::fps), required("width", &Params::width),
      required("height", &Params::height));
};
template <>
struct Enum<Role> {
  // The index of a name is the value of its enumerator. With two names an error reads "expected
  // `device` or `viewer`".
  static constexpr std::array<std::string_view, 2> names{"device", "viewer"};
};
template <>
struct Enum<Party> {
  static constexpr std::array<std::string_view, 3> names{"device", "viewer", "server"};
};
template <>
struct Enum<Code> {
  static constexpr std::array<std::string_view, 3> names{"AUTH_FAILED", "SESSION_NOT_FOUND",
                                                         "ROLE_TAKEN"};
};
template <>
struct Record<Payload> {
  static constexpr std::string_view description = "struct IceCandidatePayload";
  // Unlike `optional`, `optional_default` lets an array stop early: ["c"] is a complete payload.
  // An empty array still fails, because the candidate is required.
  static constexpr auto fields = std::make_tuple(
      required("candidate", &Payload::candidate), optional_default("sdpMid", &Payload::sdp_mid),
      optional_default("sdpMLineIndex", &Payload::sdp_mline_index),
      optional_default("usernameFragment", &Payload::username_fragment));
};
template <>
struct Record<Offer> {
  // The tag is not counted among a variant's elements: ["offer","s","sdp"] is reported as length
  // 2, where 3 are expected.
  static constexpr std::string_view description = "struct variant Message::Offer";
  static constexpr auto fields =
      std::make_tuple(required("sessionId", &Offer::session_id), required("sdp", &Offer::sdp),
                      required("from", &Offer::from));
};
template <>
struct Record<IceMsg> {
  static constexpr std::string_view description = "struct variant Message::IceCandidate";
  static constexpr auto fields =
      std::make_tuple(required("sessionId", &IceMsg::session_id),
                      required("candidate", &IceMsg::candidate), required("from", &IceMsg::from));
};
template <>
struct Record<Bye> {
  static constexpr std::string_view description = "struct variant Message::Bye";
  static constexpr auto fields =
      std::make_tuple(required("sessionId", &Bye::session_id), required("from", &Bye::from),
                      optional_default("reason", &Bye::reason));
};
template <>
struct Record<Failure> {
  static constexpr std::string_view description = "struct variant Message::Error";
  static constexpr auto fields =
      std::make_tuple(required("code", &Failure::code), required("message", &Failure::message),
                      optional_default("sessionId", &Failure::session_id));
};
template <>
struct Tagged<Message> {
  static constexpr std::string_view name = "Message";
  static constexpr std::string_view tag_key = "type";
  // The tags follow the order of the alternatives in Message, so "bye" at index 2 selects Bye.
  // Reordering one list without the other would build the wrong type.
  static constexpr std::array<std::string_view, 4> tags{"offer", "ice_candidate", "bye", "error"};
};
template <>
struct Record<Envelope> {
  static constexpr std::string_view description = "struct ApiOk";
  static constexpr auto fields =
      std::make_tuple(required("success", &Envelope::success), required("data", &Envelope::data));
};
template <>
struct Record<Metrics> {
  static constexpr std::string_view description = "struct Metrics";
  // `with_default` and `optional` both allow the member to be absent, but they differ on null:
  // `id` takes it as no value, while `on` refuses it as not a boolean.
  static constexpr auto fields =
      std::make_tuple(required("cpu", &Metrics::cpu), required("ram", &Metrics::ram),
                      required("delta", &Metrics::delta), with_default("on", &Metrics::on),
                      optional("id", &Metrics::id));
};

}  // namespace quorin::json

namespace quorin::json::test {
namespace {

// Reads straight from text, so record errors carry a line and column.
std::string text_error(std::string_view text) {
  auto r = from_text<Envelope>(text);
  return r.ok() ? "ok" : r.error().display();
}

std::string message_error(std::string_view text) {
  auto r = decode_tagged<Message>(text);
  return r.ok() ? "ok" : r.error().display();
}

// Goes through a parsed tree, which holds no positions, so record errors have no line or column.
// Normalizing sorts the members and keeps the last of any repeated key. The "parse: " prefix keeps
// a syntax slip in a test text from passing for a record error.
std::string params_error(std::string_view text) {
  auto v = parse(text);
  if (!v) return "parse: " + v.error().display();
  auto r = from_value<Params>(normalized(*v));
  return r.ok() ? "ok" : r.error().display();
}

// ---------------------------------------------------------------- syntax

TEST(JsonSyntax, ErrorTextsAndPositions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"{}\n x", "trailing characters at line 2 column 2"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"[\n\n  tru]", "expected ident at line 3 column 6"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = parse(text);
    // The loop must stop here on success, since the next line reads the error.
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().display(), expected) << "text: " << text;
  }
}

TEST(JsonSyntax, ValuesKeepKindsOrderAndRepeats) {
  auto v = parse(R"({"b":1,"a":-2,"b":3.5,"s":"\u00e9\ud83d\ude00","n":null,"l":[true,false]})");
  ASSERT_TRUE(v.ok()) << v.error().display();
  const auto& members = v->as_object();
  // The parsed object keeps both b members in text order; only lookup, normalizing and writing
  // reduce them to one.
  ASSERT_EQ(members.size(), 6u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].value.as_number().kind(), Number::Kind::Signed);
  EXPECT_EQ(members[2].value.as_number().kind(), Number::Kind::Float);
  EXPECT_EQ(members[3].value.as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(v->find("b")->as_number().as_f64(), 3.5);  // the last one wins
  const auto sorted = normalized(*v);
  ASSERT_EQ(sorted.as_object().size(), 5u);
  EXPECT_EQ(sorted.as_object()[0].key, "a");
  // The unsorted tree is written here, yet the output is in key order and has b once, with its
  // last value.
  EXPECT_EQ(to_string(*v), R"({"a":-2,"b":3.5,"l":[true,false],"n":null,"s":"é😀"})");
}

TEST(JsonSyntax, NumbersBeyondIntegerRangesBecomeFloats) {
  // The unsigned limit is 2^64 - 1 and the signed one is -2^63. One step past either end gives a
  // float instead of an error, at the cost of exact digits.
  EXPECT_EQ(parse("18446744073709551615")->as_number().kind(), Number::Kind::Unsigned);
  EXPECT_EQ(parse("18446744073709551616")->as_number().kind(), Number::Kind::Float);
  EXPECT_EQ(parse("-9223372036854775808")->as_number().as_i64(), INT64_MIN);
  EXPECT_EQ(parse("-9223372036854775809")->as_number().kind(), Number::Kind::Float);
  // An integer cannot hold the sign of negative zero, so it is kept as a float.
  EXPECT_EQ(parse("-0")->as_number().kind(), Number::Kind::Float);
  // A number too small to represent becomes 0, whereas one too large, such as 1e400, is an error.
  EXPECT_EQ(parse("1e-400")->as_number().as_f64(), 0.0);
}

// Builds the given number of arrays inside one another: two levels give "[[]]".
std::string nested(int levels, std::string_view inner = "") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += '[';
  s += inner;
  for (int i = 0; i < levels; ++i) s += ']';
  return s;
}

TEST(JsonSyntax, NestingLimitIs127Levels) {
  EXPECT_TRUE(parse(nested(127)).ok());
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep.ok());
  // The error comes at the 128th opening bracket, before anything is closed.
  EXPECT_EQ(deep.error().display(), "recursion limit exceeded at line 1 column 128");
  // Levels inside an ignored member count too; the message object is level 1.
  const std::string ok =
      R"({"type":"bye","sessionId":"s","from":"viewer","x":)" + nested(126) + "}";
  // One level for the object and 126 for the arrays make 127, the most allowed. One more array
  // below reaches 128.
  EXPECT_EQ(message_error(ok), "ok");
  const std::string bad =
      R"({"type":"bye","sessionId":"s","from":"viewer","x":)" + nested(127) + "}";
  // Only the first 24 characters, the length of the message without its position, are compared.
  EXPECT_EQ(message_error(bad).substr(0, 24), "recursion limit exceeded");
  // The same inside a record read from text.
  EXPECT_EQ(text_error(R"({"success":true,"data":)" + nested(126) + "}"), "ok");
  EXPECT_EQ(text_error(R"({"success":true,"data":)" + nested(127) + "}").substr(0, 24),
            "recursion limit exceeded");
}

// ---------------------------------------------------------------- records from text

TEST(JsonFromText, EnvelopeRules) {
  // Unknown members are skipped, nested content included. A missing field is known only at the
  // closing brace, here column 16, while a repeated one is reported as soon as its second key
  // ends, at column 25. In the array form a third element counts as trailing characters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"success":false,"data":{"x":1},"extra":[1,{"y":null}]})", "ok"},
      {R"({"data":null,"success":true})", "ok"},
      {R"({"success":true})", "missing field `data` at line 1 column 16"},
      {R"({"success":true,"success":true,"data":1})",
       "duplicate field `success` at line 1 column 25"},
      {R"({"success":"yes","data":1})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {R"({"success":1,"data":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {R"({"success":true,"data":1} x)", "trailing characters at line 1 column 27"},
      {R"([true,{}])", "ok"},
      {R"([true])", "invalid length 1, expected struct ApiOk with 2 elements at line 1 column 6"},
      {R"([true,1,2])", "trailing characters at line 1 column 9"},
      {R"("text")", "invalid type: string \"text\", expected struct ApiOk at line 1 column 6"},
      {R"(null)", "invalid type: null, expected struct ApiOk at line 1 column 4"},
      {R"({"success":true,"data":1)", "EOF while parsing an object at line 1 column 24"},
      {"<html>", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text_error(text), expected) << text;
}

TEST(JsonFromText, NumbersFloatsDefaultsAndUuids) {
  // An integer is accepted for a float member, and the braced upper-case UUID is printed back in
  // the plain lower-case form.
  auto m = from_text<Metrics>(
      R"({"cpu":12,"ram":0.5,"delta":-3,"id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}"})");
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_EQ(m->cpu, 12.0f);
  EXPECT_EQ(m->delta, -3);
  EXPECT_FALSE(m->on);
  ASSERT_TRUE(m->id);
  EXPECT_EQ(m->id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");

  auto error = [](std::string_view t) {
    auto r = from_text<Metrics>(t);
    return r.ok() ? std::string("ok") : r.error().display();
  };
  EXPECT_EQ(error(R"({"cpu":"1","ram":1,"delta":1})"),
            "invalid type: string \"1\", expected f32 at line 1 column 10");
  // 2147483648 is one above the 32-bit signed maximum: the type fits but the value does not. The
  // fraction 1.5 below is refused by type instead.
  EXPECT_EQ(error(R"({"cpu":1,"ram":1,"delta":2147483648})"),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 35");
  EXPECT_EQ(error(R"({"cpu":1,"ram":1,"delta":1.5})"),
            "invalid type: floating point `1.5`, expected i32 at line 1 column 28");
  EXPECT_EQ(error(R"({"cpu":1,"ram":1,"delta":1,"id":null})"), "ok");
  EXPECT_EQ(error(R"({"cpu":1,"ram":1,"delta":1,"id":5})"),
            "invalid type: integer `5`, expected a formatted UUID string at line 1 column 33");
  EXPECT_EQ(error(R"({"cpu":1,"ram":1,"delta":1,"on":null})"),
            "invalid type: null, expected a boolean at line 1 column 36");
}

// ---------------------------------------------------------------- command arguments

TEST(JsonFromValue, SessionParamsRules) {
  // Leaves out the braces and `height`, so that each case can supply or omit that member and
  // append others.
  const std::string base =
      R"("sessionId":"a","signalingUrl":"wss://x","deviceJwt":"","iceServers":[],)"
      R"("bitrateKbps":0,"fps":0,"width":0)";
  // Where a case repeats `iceServers`, the later one is read, because normalizing drops the empty
  // list from the base. The case without `sessionId` also lacks `fps`, and the error names the one
  // declared first. Ten array elements fail differently from eight: the extra one is reported as
  // "expected fewer elements in array".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{" + base + R"(,"height":0})", "ok"},
      {"{" + base + R"(,"height":0,"connectToken":null,"resumeToken":"x"})", "ok"},
      {"{" + base + "}", "missing field `height`"},
      {R"({"signalingUrl":"s","deviceJwt":"","iceServers":[],"bitrateKbps":0,"width":0,"height":0})",
       "missing field `sessionId`"},
      {R"({"sessionId":"a","signalingUrl":"s","iceServers":[],"bitrateKbps":0,"fps":0,"width":0,"height":0})",
       "missing field `deviceJwt`"},
      {"{" + base + R"(,"height":4294967295})", "ok"},
      {"{" + base + R"(,"height":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"{" + base + R"(,"height":-1})", "invalid value: integer `-1`, expected u32"},
      {"{" + base + R"(,"height":30.5})", "invalid type: floating point `30.5`, expected u32"},
      {"{" + base + R"(,"height":"1"})", "invalid type: string \"1\", expected u32"},
      {R"(["a","wss://x","",null,[],1,2,3,4])", "ok"},
      {R"(["a","wss://x","",null,[],1,2,3])",
       "invalid length 8, expected struct SessionParams with 9 elements"},
      {R"(["a","wss://x","",null,[],1,2,3,4,5])",
       "invalid length 10, expected fewer elements in array"},
      {R"(7)", "invalid type: integer `7`, expected struct SessionParams"},
      {"{" + base + R"(,"height":0,"iceServers":[{"urls":"stun:x"}]})",
       "invalid type: string \"stun:x\", expected a sequence"},
      {"{" + base + R"(,"height":0,"iceServers":[{"urls":[]}]})", "ok"},
      {"{" + base + R"(,"height":0,"iceServers":[[["stun:x"],"u",null]]})", "ok"},
      {"{" + base + R"(,"height":0,"iceServers":[["stun:x","u",null]]})",
       "invalid type: string \"stun:x\", expected a sequence"},
      {"{" + base + R"(,"height":0,"iceServers":[[["stun:x"]]]})",
       "invalid length 1, expected struct IceServerEntry with 3 elements"},
      {"{" + base + R"(,"height":0,"iceServers":{}})", "invalid type: map, expected a sequence"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(params_error(text), expected) << text;
}

TEST(JsonFromValue, MembersAreVisitedInKeyOrder) {
  // Both `fps` and `width` are bad: the error names the first in key order,
  // not in declaration or text order.
  const std::string text =
      R"({"width":"w","sessionId":"a","signalingUrl":"s","deviceJwt":"","iceServers":[],)"
      R"("bitrateKbps":0,"fps":"f","height":0})";
  // The sorted tree puts `fps` before `width`, and reading stops at the first bad member.
  EXPECT_EQ(params_error(text), "invalid type: string \"f\", expected u32");
}

TEST(JsonFromValue, ConnectTokenPresence) {
  // The argument brings its own leading comma, so an empty string leaves the member out
  // altogether.
  auto read = [](std::string_view token_member) {
    auto v =
        parse(std::string(R"({"sessionId":"a","signalingUrl":"s","deviceJwt":"","iceServers":[],)"
                          R"("bitrateKbps":0,"fps":0,"width":0,"height":0)") +
              std::string(token_member) + "}");
    return from_value<Params>(normalized(*v));
  };
  EXPECT_FALSE(read("")->connect_token.has_value());
  EXPECT_FALSE(read(R"(,"connectToken":null)")->connect_token.has_value());
  // A present but empty token must not be folded into an absent one, so presence is asserted
  // before the text is compared.
  ASSERT_TRUE(read(R"(,"connectToken":"")")->connect_token.has_value());
  EXPECT_EQ(*read(R"(,"connectToken":"")")->connect_token, "");
}

// ---------------------------------------------------------------- tagged messages

TEST(JsonTagged, EnvelopeAndBuildErrors) {
  // The tag may come last, so members are collected before the variant is built. Errors in the
  // collecting step have a position, such as the repeated `type` at column 20; errors in the
  // building step have none, such as the repeated `sessionId`. Building comes before the check for
  // trailing text, so a bye without `sessionId` and with a stray x reports the missing field. An
  // enumeration may also be an object with one key, whose value must be null or an empty object.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"from":"viewer","sdp":"v=0","sessionId":"s","type":"offer"})", "ok"},
      {R"({"type":"Offer","sessionId":"s"})",
       "unknown variant `Offer`, expected one of `offer`, `ice_candidate`, `bye`, `error` at "
       "line 1 column 15"},
      {R"({"type":"bye","type":"bye","sessionId":"s","from":"viewer"})",
       "duplicate field `type` at line 1 column 20"},
      {R"({"type":"bye","sessionId":"s","sessionId":"s","from":"viewer"})",
       "duplicate field `sessionId`"},
      {R"({"type":3})",
       "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"({})", "missing field `type` at line 1 column 2"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"("offer")",
       "invalid type: string \"offer\", expected internally tagged enum Message at line 1 column "
       "7"},
      {R"({"type":"offer"})", "missing field `sessionId`"},
      {R"({"type":"bye","sessionId":"s","from":"server"})", "ok"},
      {R"({"type":"offer","sessionId":"s","sdp":"x","from":"server"})",
       "unknown variant `server`, expected `device` or `viewer`"},
      {R"({"type":"offer","sessionId":"s","sdp":"x","from":{"viewer":null}})", "ok"},
      {R"({"type":"offer","sessionId":"s","sdp":"x","from":{"viewer":{}}})", "ok"},
      {R"({"type":"offer","sessionId":"s","sdp":"x","from":{"viewer":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"type":"offer","sessionId":"s","sdp":"x","from":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"offer","sessionId":"s","sdp":"x","from":{"viewer":null,"device":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"offer","sessionId":"s","sdp":"x","from":1})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"type":"offer","sessionId":null,"sdp":"x","from":"viewer"})",
       "invalid type: null, expected a string"},
      {R"({"type":"error","code":"ROLE_TAKEN","message":"m","sessionId":null})", "ok"},
      {R"(["bye","s","viewer"])", "ok"},
      {R"(["offer","s","sdp"])",
       "invalid length 2, expected struct variant Message::Offer with 3 elements"},
      {R"(["error","ROLE_TAKEN","m","s","x"])",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"bye","sessionId":"s","from":"viewer"}  )", "ok"},
      {"{\"type\":\"bye\",\"sessionId\":\"s\",\"from\":\"viewer\"}\n\r\t", "ok"},
      {R"({"type":"bye","sessionId":"s","from":"viewer"}x)",
       "trailing characters at line 1 column 47"},
      {R"({"type":"bye","from":"viewer"}x)", "missing field `sessionId`"},
      {R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":{"candidate":"c","sdpMLineIndex":65535,"x":[1]}})",
       "ok"},
      {R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":{"candidate":"c","sdpMLineIndex":65536}})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":{"candidate":"c","sdpMLineIndex":-1}})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":{"candidate":"c","sdpMLineIndex":0.0}})",
       "invalid type: floating point `0.0`, expected u16"},
      {R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":{"candidate":"c","sdpMLineIndex":"0"}})",
       "invalid type: string \"0\", expected u16"},
      {R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":["c"]})", "ok"},
      {R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":[]})",
       "invalid length 0, expected struct IceCandidatePayload with 4 elements"},
      {R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":"c"})",
       "invalid type: string \"c\", expected struct IceCandidatePayload"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(message_error(text), expected) << text;
}

TEST(JsonTagged, DecodedValues) {
  // The array form gives the tag first and then the fields in declared order. The reason is left
  // off the end, which its `optional_default` allows.
  auto bye = decode_tagged<Message>(R"(["bye","s1","server"])");
  ASSERT_TRUE(bye.ok());
  ASSERT_EQ(bye->index(), 2u);
  EXPECT_EQ(std::get<Bye>(*bye).from, Party::Server);
  EXPECT_FALSE(std::get<Bye>(*bye).reason.has_value());

  // The tag follows the nested candidate, so the payload has to be held until the type is known.
  auto ice = decode_tagged<Message>(
      R"({"sessionId":"s","candidate":{"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMid":"0","sdpMLineIndex":null},"from":"viewer","type":"ice_candidate"})");
  ASSERT_TRUE(ice.ok()) << ice.error().display();
  const auto& payload = std::get<IceMsg>(*ice).candidate;
  EXPECT_EQ(payload.sdp_mid, "0");
  // An explicit null index reads the same as a missing one.
  EXPECT_FALSE(payload.sdp_mline_index.has_value());
}

TEST(JsonTagged, WrittenWithTheTagFirst) {
  const Message m = Bye{"s", Party::Viewer, std::nullopt};
  // The tag leads and the fields follow in declared order. A missing reason is written as null
  // instead of being dropped, and the reader accepts that form.
  EXPECT_EQ(to_string(m), R"({"type":"bye","sessionId":"s","from":"viewer","reason":null})");
  const Message f = Failure{Code::RoleTaken, "taken", "s"};
  EXPECT_EQ(to_string(f),
            R"({"type":"error","code":"ROLE_TAKEN","message":"taken","sessionId":"s"})");
}

// ---------------------------------------------------------------- enumerations from text

TEST(JsonEnumFromText, NamesAndSingleKeyObjects) {
  struct Holder {
    Role role{};
  };
  struct Case {
    std::string text;
    std::string expected;
  };
  // Read directly from text, these errors have positions, unlike the same mistakes inside a tagged
  // message. A bare 1 also fails with a different text here: "expected value" instead of "expected
  // string or map".
  const std::vector<Case> cases = {
      {R"("viewer")", "ok"},
      {R"({"viewer":null})", "ok"},
      {R"("server")", "unknown variant `server`, expected `device` or `viewer` at line 1 column 8"},
      {R"({"viewer":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
      {R"(1)", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    Parser p(c.text);
    // The source reads through p, so p stands just past the value when the read is done.
    TextSource src(p);
    auto r = read<Role>(src);
    if (r.ok()) {
      // Reading a value does not look at what follows it, so the end of the text is checked
      // separately, and only after a successful read.
      auto end = p.finish();
      EXPECT_EQ(end.ok() ? "ok" : end.error().display(), c.expected) << c.text;
    } else {
      EXPECT_EQ(r.error().display(), c.expected) << c.text;
    }
  }
}

}  // namespace
}  // namespace quorin::json::test
