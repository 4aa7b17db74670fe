// Decoding of the signaling service's frames: every message in its object and
// array forms, the generic field errors generated from one table of fields,
// and the envelope and value rules with their exact texts.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "session/signaling_messages.hpp"

namespace quorin::session {
namespace {

// Feeds JSON text to the signaling decoder and compares the outcome with the exact error text or
// the decoded values. One table describes the fields of each message, and small builders turn an
// entry into an object or array frame, whole or with one field left out, replaced or repeated, so
// the generic rules run over each message and field. Rules that do not follow from the table are
// written out as named cases. The order of the table matters: entries follow the decoder's variant
// index, and fields follow their position in the array form.
constexpr std::string_view kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// Only the candidate text is given; the other members of the payload are optional, so this is the
// smallest valid object.
constexpr std::string_view kCandidate =
    R"({"candidate":"candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host"})";

// Folds success and failure into one string, so a table can hold "ok" or an error text in the same
// column. A mismatch then prints the decoder's own message instead of a bare true or false.
std::string decode_error(std::string_view text) {
  auto r = SignalingInbound::decode(text);
  return r.ok() ? "ok" : r.error().display();
}

// ---------------------------------------------------------------- the field table

struct FieldSpec {
  // Spelled as on the wire; it is also the name quoted in the missing-field and duplicate-field
  // errors.
  std::string key;
  // Pasted into frames as it stands, so a text value has to bring its own quotes.
  std::string valid;        // a valid JSON value
  std::string expectation;  // the "expected ..." of a wrong-kind error
  // Optional fields have to come after the required ones in a message's list, because the shortest
  // array form is built by cutting the list after the required count.
  bool required = true;     // optional fields may be left off the end of the array form
};

// Describes one message well enough to generate both its valid frames and its expected errors.
struct MessageSpec {
  std::string tag;
  // The decoder's name for the variant, which appears only in the error for an array that is too
  // short, as in SignalingInbound::PeerReady.
  std::string alternative;
  // In declaration order: the array form has no keys, so a value is matched to its field by
  // position alone.
  std::vector<FieldSpec> fields;
};

const std::string kString = "a string";
// Enumerations are accepted as a name or as an object with a single key, which is why a wrong kind
// is reported against both.
const std::string kEnum = "string or map";

// Adding a message means adding its entry at the same index as in the decoder's variant, since the
// first table test compares positions. The list is built on the first call and returned by
// reference, so the entries stay valid for the whole run.
const std::vector<MessageSpec>& messages() {
  static const std::vector<MessageSpec> specs = {
      {"peer_ready",
       "PeerReady",
       {{"sessionId", R"("s1")", kString}, {"peer", R"("viewer")", kEnum}}},
      {"offer",
       "Offer",
       {{"sessionId", R"("s1")", kString},
        {"sdp", R"("v=0")", kString},
        {"from", R"("viewer")", kEnum}}},
      {"answer",
       "Answer",
       {{"sessionId", R"("s1")", kString},
        {"sdp", R"("v=0")", kString},
        {"from", R"("device")", kEnum}}},
      {"ice_candidate",
       "IceCandidate",
       {{"sessionId", R"("s1")", kString},
        {"candidate", std::string(kCandidate), "struct IceCandidatePayload"},
        {"from", R"("viewer")", kEnum}}},
      {"bye",
       "Bye",
       {{"sessionId", R"("s1")", kString},
        {"from", R"("server")", kEnum},
        {"reason", R"("done")", kString, false}}},
      {"quality-change",
       "QualityChange",
       {{"sessionId", R"("s1")", kString},
        {"profile", R"("LOW")", kEnum},
        {"params",
         R"({"width":1280,"height":720,"fps":20,"bitrateKbpsMin":800,"bitrateKbpsMax":1500,"keyframeIntervalSec":2,"codec":"vp9"})",
         "struct QualityParams", false},
        {"initiatedBy", R"("operator")", kString, false}}},
      {"error",
       "Error",
       {{"code", R"("ROLE_TAKEN")", kEnum},
        {"message", R"("taken")", kString},
        {"sessionId", R"("s1")", kString, false}}},
      {"room_joined",
       "RoomJoined",
       {{"roomId", R"("r1")", kString}, {"participantId", R"("p1")", kString}}},
      {"room_participant_left",
       "RoomParticipantLeft",
       {{"roomId", R"("r1")", kString}, {"participantId", R"("p1")", kString}}},
      {"screen_share_start",
       "ScreenShareStart",
       {{"roomId", R"("r1")", kString},
        {"screenShareId", R"("ss1")", kString},
        {"participantId", R"("p1")", kString}}},
      {"screen_share_stop",
       "ScreenShareStop",
       {{"roomId", R"("r1")", kString},
        {"screenShareId", R"("ss1")", kString},
        {"reason", R"("ended")", kString}}},
      {"control_request",
       "ControlRequest",
       {{"screenShareId", R"("ss1")", kString}, {"requesterParticipantId", R"("p2")", kString}}},
      {"control_grant",
       "ControlGrant",
       {{"screenShareId", R"("ss1")", kString},
        {"participantId", R"("p2")", kString},
        {"fenceToken", R"("ft")", kString},
        {"fencingVersion", "3", "u32"},
        {"sequenceNo", "7", "u64"},
        {"ttlSeconds", "60", "u32"}}},
      {"control_revoke",
       "ControlRevoke",
       {{"screenShareId", R"("ss1")", kString}, {"reason", R"("timeout")", kString}}},
      {"multi_stream_offer",
       "MultiStreamOffer",
       {{"roomId", R"("r1")", kString},
        {"participantId", R"("p1")", kString},
        {"sdp", R"("v=0")", kString}}},
      {"multi_stream_answer",
       "MultiStreamAnswer",
       {{"roomId", R"("r1")", kString},
        {"participantId", R"("p1")", kString},
        {"sdp", R"("v=0")", kString}}},
      {"multi_stream_ice",
       "MultiStreamIce",
       {{"roomId", R"("r1")", kString},
        {"participantId", R"("p1")", kString},
        {"candidate", std::string(kCandidate), "struct IceCandidatePayload"}}},
      {"recording_start",
       "RecordingStart",
       {{"recordingId", "\"" + std::string(kUuid) + "\"", "a formatted UUID string"},
        {"sessionId", R"("s1")", kString},
        {"segmentMs", "10000", "u32", false},
        {"segmentUrlEndpoint", R"("/seg")", kString, false},
        {"segmentAckEndpoint", R"("/ack")", kString, false},
        {"finalizeEndpoint", R"("/fin")", kString, false}}},
      {"recording_stop",
       "RecordingStop",
       {{"recordingId", "\"" + std::string(kUuid) + "\"", "a formatted UUID string"},
        {"reason", R"("user")", kString, false}}},
      {"recording_cancelled",
       "RecordingCancelled",
       {{"recordingId", "\"" + std::string(kUuid) + "\"", "a formatted UUID string"},
        {"reason", R"("user")", kString, false}}},
      {"recording_consent_response",
       "RecordingConsentResponse",
       {{"recordingId", "\"" + std::string(kUuid) + "\"", "a formatted UUID string"},
        {"participantId", R"("p1")", kString},
        {"decision", R"("CONSENTED")", kEnum},
        {"textVersion", R"("v2")", kString, false}}},
  };
  return specs;
}

// Writes the type first and then the fields in order. skip and replace are field indexes, with -1
// for none, and skip wins if both name the same field. The replacement is raw JSON and is not
// quoted here. For peer_ready, skipping field 0 gives {"type":"peer_ready","peer":"viewer"}, while
// replacing field 1 with null gives {"type":"peer_ready","sessionId":"s1","peer":null}.
std::string object_frame(const MessageSpec& m, int skip = -1, int replace = -1,
                         std::string_view replacement = {}) {
  std::string out = "{\"type\":\"" + m.tag + "\"";
  for (int i = 0; i < static_cast<int>(m.fields.size()); ++i) {
    if (i == skip) continue;
    out += ",\"" + m.fields[i].key +
           "\":" + (i == replace ? std::string(replacement) : m.fields[i].valid);
  }
  return out + "}";
}

// Writes the tag followed by count values, which may be fewer or more than the message has fields.
// Positions past the last field are filled with the text "extra": peer_ready with a count of 3
// becomes ["peer_ready","s1","viewer","extra"].
std::string array_frame(const MessageSpec& m, std::size_t count) {
  std::string out = "[\"" + m.tag + "\"";
  for (std::size_t i = 0; i < count; ++i) {
    out += "," + (i < m.fields.size() ? m.fields[i].valid : std::string("\"extra\""));
  }
  return out + "]";
}

// Gives the length of the shortest array that decodes, not counting the tag. For quality-change it
// is 2 of 4 fields, for recording_stop 1 of 2.
std::size_t required_count(const MessageSpec& m) {
  std::size_t n = 0;
  for (const auto& f : m.fields) n += f.required ? 1 : 0;
  return n;
}

TEST(SignalingInboundTable, CoversEveryTagInIndexOrder) {
  const auto& tags = json::Tagged<SignalingInbound::Message>::tags;
  // Stops the test before the loop if the table and the expected number of messages differ, since
  // the index is used on both lists.
  ASSERT_EQ(messages().size(), 21u);
  for (std::size_t i = 0; i < messages().size(); ++i) {
    EXPECT_EQ(messages()[i].tag, tags[i]);
    auto r = SignalingInbound::decode(object_frame(messages()[i]));
    ASSERT_TRUE(r.ok()) << messages()[i].tag << ": " << r.error().display();
    // The variant index and the tag are checked separately: two entries swapped in the tag list
    // alone would still decode, but into the wrong alternative.
    EXPECT_EQ(r->message.index(), i);
    EXPECT_EQ(r->tag(), tags[i]);
  }
}

TEST(SignalingInboundTable, ObjectAndArrayFormsDecodeToTheSameAlternative) {
  for (std::size_t i = 0; i < messages().size(); ++i) {
    const auto& m = messages()[i];
    SCOPED_TRACE(m.tag);
    auto full = SignalingInbound::decode(array_frame(m, m.fields.size()));
    ASSERT_TRUE(full.ok()) << full.error().display();
    // The object form of the same entry is checked against this index in the test above, so the
    // two forms are compared through the table position.
    EXPECT_EQ(full->message.index(), i);
    // Optional fields may be left off the end of the array form.
    auto shortest = SignalingInbound::decode(array_frame(m, required_count(m)));
    ASSERT_TRUE(shortest.ok()) << shortest.error().display();
    EXPECT_EQ(shortest->message.index(), i);
  }
}

TEST(SignalingInboundTable, ArrayFormLengthErrors) {
  for (const auto& m : messages()) {
    SCOPED_TRACE(m.tag);
    // Each message has at least one required field, so need - 1 below cannot wrap around; for
    // recording_stop it is 0 and the frame holds the tag alone.
    const std::size_t need = required_count(m);
    // Too few values are reported with the variant's name and its full field count, optional ones
    // included. A bye with one value gives "invalid length 1, expected struct variant
    // SignalingInbound::Bye with 3 elements", although two would have been enough.
    EXPECT_EQ(decode_error(array_frame(m, need - 1)),
              "invalid length " + std::to_string(need - 1) +
                  ", expected struct variant SignalingInbound::" + m.alternative + " with " +
                  std::to_string(m.fields.size()) + " elements");
    // Too many values get a different text without the variant's name: peer_ready with three
    // values gives "invalid length 3, expected 2 elements in sequence". The tag is not counted in
    // either number.
    EXPECT_EQ(decode_error(array_frame(m, m.fields.size() + 1)),
              "invalid length " + std::to_string(m.fields.size() + 1) + ", expected " +
                  std::to_string(m.fields.size()) + " elements in sequence");
  }
}

TEST(SignalingInboundTable, MissingRequiredFieldIsNamedWithoutPosition) {
  for (const auto& m : messages()) {
    for (int i = 0; i < static_cast<int>(m.fields.size()); ++i) {
      SCOPED_TRACE(m.tag + "." + m.fields[i].key);
      // Exactly one field is left out at a time, so the name in the error can only be that
      // field's.
      const std::string text = object_frame(m, i);
      if (m.fields[i].required) {
        // The whole text is compared, so a line and column added to field errors would fail here.
        // Envelope errors do have them.
        EXPECT_EQ(decode_error(text), "missing field `" + m.fields[i].key + "`");
      } else {
        EXPECT_EQ(decode_error(text), "ok");
      }
    }
  }
}

TEST(SignalingInboundTable, EveryFieldRefusesAWrongKind) {
  for (const auto& m : messages()) {
    for (int i = 0; i < static_cast<int>(m.fields.size()); ++i) {
      SCOPED_TRACE(m.tag + "." + m.fields[i].key);
      // A boolean is the probe because no field in the table accepts one, so one replacement
      // serves strings, numbers, enumerations and nested records alike. Optional fields are
      // included: being optional excuses an absent value, not one of the wrong kind.
      EXPECT_EQ(decode_error(object_frame(m, -1, i, "true")),
                "invalid type: boolean `true`, expected " + m.fields[i].expectation);
    }
  }
}

TEST(SignalingInboundTable, NullIsNoneOnlyForOptionalFields) {
  for (const auto& m : messages()) {
    for (int i = 0; i < static_cast<int>(m.fields.size()); ++i) {
      const auto& f = m.fields[i];
      SCOPED_TRACE(m.tag + "." + f.key);
      const std::string got = decode_error(object_frame(m, -1, i, "null"));
      // segmentMs may be absent, but it is a plain number with a default rather than an optional
      // value. Null is therefore refused for it as for a required field, and it has to be singled
      // out here.
      if (!f.required && f.key != "segmentMs") {
        EXPECT_EQ(got, "ok");
      } else {
        EXPECT_EQ(got, "invalid type: null, expected " + f.expectation);
      }
    }
  }
}

TEST(SignalingInboundTable, DuplicateKnownKeyIsRefused) {
  for (const auto& m : messages()) {
    SCOPED_TRACE(m.tag);
    std::string text = object_frame(m);
    // Takes off the closing brace so that the last field can be written a second time before the
    // object is closed again.
    text.pop_back();
    // The repeated value is identical to the first, which shows that the repetition itself is
    // refused and not a conflict between two values.
    text += ",\"" + m.fields.back().key + "\":" + m.fields.back().valid + "}";
    EXPECT_EQ(decode_error(text), "duplicate field `" + m.fields.back().key + "`");
  }
}

// Names are matched exactly, including case, and the error lists the names that the field at hand
// accepts. A list of two is joined with "or", while a longer one starts with "one of". The same
// word can be right in one message and wrong in another: "server" may send a bye, but is refused
// as the sender of an offer.
TEST(SignalingInboundTable, UnknownEnumerationNames) {
  const std::string roles = "`device` or `viewer`";
  const std::string parties = "one of `device`, `viewer`, `server`";
  const std::string profiles =
      "one of `AUTO`, `HIGH`, `BALANCED`, `LOW`, `FAST_CONTROL`, `MEETING`, `WSS_FALLBACK`";
  const std::string codes =
      "one of `AUTH_FAILED`, `SESSION_NOT_FOUND`, `SESSION_FORBIDDEN`, `SESSION_ENDED`, "
      "`ROLE_TAKEN`, `HEARTBEAT_TIMEOUT`, `PROTOCOL_VIOLATION`, `INTERNAL`";
  const std::string decisions = "one of `PENDING`, `CONSENTED`, `REJECTED`";
  struct Case {
    std::string frame;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"type":"peer_ready","sessionId":"s","peer":"server"})",
       "unknown variant `server`, expected " + roles},
      {R"({"type":"offer","sessionId":"s","sdp":"v=0","from":"server"})",
       "unknown variant `server`, expected " + roles},
      {R"({"type":"answer","sessionId":"s","sdp":"v=0","from":"Viewer"})",
       "unknown variant `Viewer`, expected " + roles},
      {std::string(R"({"type":"ice_candidate","sessionId":"s","from":"gateway","candidate":)") +
           std::string(kCandidate) + "}",
       "unknown variant `gateway`, expected " + roles},
      {R"({"type":"bye","sessionId":"s","from":"operator"})",
       "unknown variant `operator`, expected " + parties},
      {R"({"type":"quality-change","sessionId":"s","profile":"balanced"})",
       "unknown variant `balanced`, expected " + profiles},
      {R"({"type":"quality-change","sessionId":"s","profile":"LOW","params":{"width":1,"height":1,"fps":1,"bitrateKbpsMin":1,"bitrateKbpsMax":1,"keyframeIntervalSec":1,"codec":"H264"}})",
       "unknown variant `H264`, expected one of `h264`, `vp9`, `jpeg_diff`"},
      {R"({"type":"error","code":"NOPE","message":"m"})",
       "unknown variant `NOPE`, expected " + codes},
      {"{\"type\":\"recording_consent_response\",\"recordingId\":\"" + std::string(kUuid) +
           "\",\"participantId\":\"p\",\"decision\":\"consented\"}",
       "unknown variant `consented`, expected " + decisions},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(c.frame), c.expected) << c.frame;
  }
}

// ---------------------------------------------------------------- envelope and value rules

struct TextCase {
  // Becomes the last part of the test's name through the generators below, so it has to be unique
  // within its suite and made only of letters, digits and underscores.
  std::string name;
  std::string frame;
  std::string expected;  // "ok" or the display text
};

// GoogleTest finds this overload through the namespace of TextCase and uses it to print a
// parameter, which keeps long frames out of the test listing.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// Carries no state; it lets the envelope cases and the value cases share one test body.
class SignalingInboundRules : public ::testing::TestWithParam<TextCase> {};

TEST_P(SignalingInboundRules, GivesTheExactText) {
  // The frame is added to the message because the printed parameter shows only the name of the
  // case.
  EXPECT_EQ(decode_error(GetParam().frame), GetParam().expected) << GetParam().frame;
}

// Needs levels of at least 2, since with 1 the member would have no value and the frame would not
// be JSON. For 127 it writes 126 opening and 126 closing brackets; the frame's object is the
// remaining level.
std::string nested(int levels) {
  // `levels` nested arrays inside an ignored member, the frame's object counting as one.
  return R"({"type":"bye","sessionId":"s","from":"viewer","x":)" +
         std::string(static_cast<std::size_t>(levels - 1), '[') +
         std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
}

// The unknown-tag error lists the tags in the order of the variant, so a new message changes this
// text as well as the table.
const std::string kAllTags =
    "one of `peer_ready`, `offer`, `answer`, `ice_candidate`, `bye`, `quality-change`, `error`, "
    "`room_joined`, `room_participant_left`, `screen_share_start`, `screen_share_stop`, "
    "`control_request`, `control_grant`, `control_revoke`, `multi_stream_offer`, "
    "`multi_stream_answer`, `multi_stream_ice`, `recording_start`, `recording_stop`, "
    "`recording_cancelled`, `recording_consent_response`";

// Errors found while reading the envelope end with a line and column, but a bad field is reported
// without them. Columns count from 1 and point at the last character read: in {"type":5} the 5 is
// character 9. In the nesting case 50 characters come before the first bracket, and the 127th
// bracket opens level 128, hence column 177. A missing field is reported ahead of text after the
// frame, whereas broken JSON inside an ignored member is still an error.
INSTANTIATE_TEST_SUITE_P(
    Envelope, SignalingInboundRules,
    ::testing::Values(
        TextCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        TextCase{"Blank", " \n\t", "EOF while parsing a value at line 2 column 1"},
        TextCase{"String", R"("offer")",
                 "invalid type: string \"offer\", expected internally tagged enum "
                 "SignalingInbound at line 1 column 7"},
        TextCase{"Number", "5",
                 "invalid type: integer `5`, expected internally tagged enum SignalingInbound at "
                 "line 1 column 1"},
        TextCase{"Null", "null",
                 "invalid type: null, expected internally tagged enum SignalingInbound at line 1 "
                 "column 4"},
        TextCase{"NotAValue", "x", "expected value at line 1 column 1"},
        TextCase{"EmptyObject", "{}", "missing field `type` at line 1 column 2"},
        TextCase{"EmptyArray", "[]", "missing field `type` at line 1 column 2"},
        TextCase{"TypeNotAString", R"({"type":5})",
                 "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        TextCase{"UnknownTag", R"({"type":"Offer"})",
                 "unknown variant `Offer`, expected " + kAllTags + " at line 1 column 15"},
        TextCase{"UnderscoredQualityChange", R"({"type":"quality_change"})",
                 "unknown variant `quality_change`, expected " + kAllTags + " at line 1 column 24"},
        TextCase{"TwoTypes", R"({"type":"bye","type":"bye","sessionId":"s","from":"viewer"})",
                 "duplicate field `type` at line 1 column 20"},
        TextCase{"EscapedTypeKey", R"({"t\u0079pe":"bye","sessionId":"s","from":"viewer"})", "ok"},
        TextCase{"OnlyTheTag", R"({"type":"offer"})", "missing field `sessionId`"},
        TextCase{"TypeLast", R"({"from":"viewer","sdp":"v=0","sessionId":"s","type":"offer"})",
                 "ok"},
        TextCase{"TrailingBlanks",
                 "{\"type\":\"bye\",\"sessionId\":\"s\",\"from\":\"viewer\"} \r\n\t", "ok"},
        TextCase{"TrailingText", R"({"type":"bye","sessionId":"s","from":"viewer"} x)",
                 "trailing characters at line 1 column 48"},
        TextCase{"FieldErrorBeforeTrailingText", R"({"type":"bye","from":"viewer"} x)",
                 "missing field `sessionId`"},
        TextCase{"Nesting127", nested(127), "ok"},
        TextCase{"Nesting128", nested(128),
                 "recursion limit exceeded at line 1 column " + std::to_string(50 + 127)},
        TextCase{"IgnoredMemberMustBeValidJson",
                 R"({"type":"bye","sessionId":"s","from":"viewer","x":[1,}")",
                 "expected value at line 1 column 54"}),
    [](const auto& info) { return info.param.name; });

// Numbers fail in two ways. An integer outside the field's range is an invalid value, as 65536 is
// for a u16, while a fraction, a quoted number or even 7.0 is an invalid type. An enumeration
// given as an object needs exactly one key, whose value is null or an empty object. If several
// fields are missing, the first in declaration order is named, whatever the order in the frame.
// The nested array case has 20 characters before its brackets and reaches level 128 at the 127th,
// so its column is 147.
INSTANTIATE_TEST_SUITE_P(
    Values, SignalingInboundRules,
    ::testing::Values(
        TextCase{"SessionIdNull",
                 R"({"type":"offer","sessionId":null,"sdp":"v=0","from":"viewer"})",
                 "invalid type: null, expected a string"},
        TextCase{"EmptyText", R"({"type":"room_joined","roomId":"","participantId":"p"})", "ok"},
        TextCase{"KeyInOtherCase", R"({"type":"room_joined","roomid":"r","participantId":"p"})",
                 "missing field `roomId`"},
        TextCase{
            "FirstMissingInDeclarationOrder",
            R"({"type":"control_grant","participantId":"p","fenceToken":"f","fencingVersion":1,"ttlSeconds":1})",
            "missing field `screenShareId`"},
        TextCase{
            "MLineIndexMax",
            R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":{"candidate":"c","sdpMLineIndex":65535}})",
            "ok"},
        TextCase{
            "MLineIndexNegative",
            R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":{"candidate":"c","sdpMLineIndex":-1}})",
            "invalid value: integer `-1`, expected u16"},
        TextCase{
            "MLineIndexTooLarge",
            R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":{"candidate":"c","sdpMLineIndex":65536}})",
            "invalid value: integer `65536`, expected u16"},
        TextCase{
            "MLineIndexFloat",
            R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":{"candidate":"c","sdpMLineIndex":0.0}})",
            "invalid type: floating point `0.0`, expected u16"},
        TextCase{
            "MLineIndexString",
            R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":{"candidate":"c","sdpMLineIndex":"0"}})",
            "invalid type: string \"0\", expected u16"},
        TextCase{
            "CandidateWithoutCandidate",
            R"({"type":"multi_stream_ice","roomId":"r","participantId":"p","candidate":{"sdpMid":"0"}})",
            "missing field `candidate`"},
        TextCase{
            "CandidateUnknownKeysIgnored",
            R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":{"candidate":"c","extra":{"deep":[1,2]}}})",
            "ok"},
        TextCase{"CandidateArrayTooShort",
                 R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":[]})",
                 "invalid length 0, expected struct IceCandidatePayload with 4 elements"},
        TextCase{
            "SequenceNoMax",
            R"({"type":"control_grant","screenShareId":"s","participantId":"p","fenceToken":"f","fencingVersion":4294967295,"sequenceNo":18446744073709551615,"ttlSeconds":4294967295})",
            "ok"},
        TextCase{
            "SequenceNoNegative",
            R"({"type":"control_grant","screenShareId":"s","participantId":"p","fenceToken":"f","fencingVersion":1,"sequenceNo":-1,"ttlSeconds":1})",
            "invalid value: integer `-1`, expected u64"},
        TextCase{
            "SequenceNoWholeFloat",
            R"({"type":"control_grant","screenShareId":"s","participantId":"p","fenceToken":"f","fencingVersion":1,"sequenceNo":7.0,"ttlSeconds":1})",
            "invalid type: floating point `7.0`, expected u64"},
        TextCase{
            "SequenceNoString",
            R"({"type":"control_grant","screenShareId":"s","participantId":"p","fenceToken":"f","fencingVersion":1,"sequenceNo":"7","ttlSeconds":1})",
            "invalid type: string \"7\", expected u64"},
        TextCase{
            "FencingVersionAboveMax",
            R"({"type":"control_grant","screenShareId":"s","participantId":"p","fenceToken":"f","fencingVersion":4294967296,"sequenceNo":1,"ttlSeconds":1})",
            "invalid value: integer `4294967296`, expected u32"},
        TextCase{
            "ParamsFpsFraction",
            R"({"type":"quality-change","sessionId":"s","profile":"LOW","params":{"width":1,"height":1,"fps":29.97,"bitrateKbpsMin":1,"bitrateKbpsMax":1,"keyframeIntervalSec":1,"codec":"h264"}})",
            "invalid type: floating point `29.97`, expected u32"},
        TextCase{
            "ParamsWithoutCodec",
            R"({"type":"quality-change","sessionId":"s","profile":"LOW","params":{"width":1,"height":1,"fps":1,"bitrateKbpsMin":1,"bitrateKbpsMax":1,"keyframeIntervalSec":1}})",
            "missing field `codec`"},
        TextCase{
            "ParamsArrayNeedsAudioSlot",
            R"({"type":"quality-change","sessionId":"s","profile":"LOW","params":[1,1,1,1,1,1]})",
            "invalid length 6, expected struct QualityParams with 8 elements"},
        TextCase{"ParamsNotARecord",
                 R"({"type":"quality-change","sessionId":"s","profile":"LOW","params":"HIGH"})",
                 "invalid type: string \"HIGH\", expected struct QualityParams"},
        TextCase{
            "ParamsUnknownKeysIgnored",
            R"({"type":"quality-change","sessionId":"s","profile":"LOW","params":{"width":1,"height":1,"fps":1,"bitrateKbpsMin":1,"bitrateKbpsMax":1,"keyframeIntervalSec":1,"codec":"h264","hdr":{"x":[null]}}})",
            "ok"},
        TextCase{"TwoSessionIds",
                 R"({"type":"bye","sessionId":"a","from":"viewer","sessionId":"a"})",
                 "duplicate field `sessionId`"},
        TextCase{"NestingCountsInTheArrayForm",
                 "[\"bye\",\"s\",\"viewer\"," + std::string(127, '[') + std::string(127, ']') + "]",
                 "recursion limit exceeded at line 1 column " + std::to_string(20 + 127)},
        TextCase{"ProfileAsNumber", R"({"type":"quality-change","sessionId":"s","profile":2})",
                 "invalid type: integer `2`, expected string or map"},
        TextCase{"EnumSingleKeyNull",
                 R"({"type":"offer","sessionId":"s","sdp":"v=0","from":{"viewer":null}})", "ok"},
        TextCase{"EnumSingleKeyEmptyObject",
                 R"({"type":"offer","sessionId":"s","sdp":"v=0","from":{"viewer":{}}})", "ok"},
        TextCase{"EnumSingleKeyValue",
                 R"({"type":"offer","sessionId":"s","sdp":"v=0","from":{"viewer":1}})",
                 "invalid type: integer `1`, expected unit"},
        TextCase{"EnumEmptyObject", R"({"type":"offer","sessionId":"s","sdp":"v=0","from":{}})",
                 "invalid value: map, expected map with a single key"},
        TextCase{
            "EnumTwoKeys",
            R"({"type":"offer","sessionId":"s","sdp":"v=0","from":{"viewer":null,"device":null}})",
            "invalid value: map, expected map with a single key"},
        TextCase{"EnumArray", R"({"type":"offer","sessionId":"s","sdp":"v=0","from":["viewer"]})",
                 "invalid type: sequence, expected string or map"},
        TextCase{
            "SegmentMsNullIsNotTheDefault",
            R"({"type":"recording_start","recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8","sessionId":"s","segmentMs":null})",
            "invalid type: null, expected u32"},
        TextCase{
            "SegmentMsAboveMax",
            R"({"type":"recording_start","recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8","sessionId":"s","segmentMs":4294967296})",
            "invalid value: integer `4294967296`, expected u32"},
        TextCase{"RecordingIdNumber", R"({"type":"recording_stop","recordingId":5})",
                 "invalid type: integer `5`, expected a formatted UUID string"},
        TextCase{
            "ReasonNumber",
            R"({"type":"recording_stop","recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8","reason":5})",
            "invalid type: integer `5`, expected a string"},
        TextCase{
            "DecisionObjectWithEmptyObject",
            R"({"type":"recording_consent_response","recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8","participantId":"p","decision":{"REJECTED":{}}})",
            "ok"},
        TextCase{
            "ConsentLacksTwoFields",
            R"({"type":"recording_consent_response","recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})",
            "missing field `participantId`"}),
    [](const auto& info) { return info.param.name; });

// An integer above the u64 range is read as a float, so it is a wrong kind, not
// a wrong value. How the float itself is spelled is the reader's choice.
TEST(SignalingInboundValues, SequenceNoAboveTheRangeIsAWrongKind) {
  // The number is 2 to the power of 64, one more than the largest value accepted in the
  // SequenceNoMax case. Compare 65536 for a u16, which still reads as an integer and so is
  // reported as an invalid value.
  const std::string got = decode_error(
      R"({"type":"control_grant","screenShareId":"s","participantId":"p","fenceToken":"f","fencingVersion":1,"sequenceNo":18446744073709551616,"ttlSeconds":1})");
  EXPECT_TRUE(got.starts_with("invalid type: floating point `")) << got;
  EXPECT_TRUE(got.ends_with("`, expected u64")) << got;
}

// ---------------------------------------------------------------- UUID forms

TEST(SignalingInboundUuid, EveryTextFormGivesTheSameValue) {
  // The hyphenated lower-case form is the reference, and the other spellings are compared with it
  // as values, not as text.
  const Uuid expected = *Uuid::parse(kUuid);
  // Upper-case digits, missing hyphens, surrounding braces and the lower-case urn:uuid: prefix are
  // each accepted on their own; combinations of them are not covered here.
  const std::vector<std::string> forms = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"};
  for (const auto& form : forms) {
    auto r = SignalingInbound::decode(R"({"type":"recording_stop","recordingId":")" + form + "\"}");
    // Has to hold before the variant is read below, because the result contains a message only on
    // success.
    ASSERT_TRUE(r.ok()) << form << ": " << r.error().display();
    EXPECT_EQ(std::get<inbound::RecordingStop>(r->message).recording_id, expected) << form;
  }
}

TEST(SignalingInboundUuid, MalformedTextsFailWithTheUuidReadersMessage) {
  // The upper-case prefix is refused although upper-case digits are accepted. None of these texts
  // contains a quote or a backslash, so they can be put into the JSON string below without
  // escaping.
  const std::vector<std::string> texts = {
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0c",    // 35 characters
      "67e55044-10b1-426f-9247-bb680e5fe0c8a",  // 37 characters
      "67e55044-10b1-426f-9247-bb680e5fe0cg",   // not hexadecimal
      "67e5504-410b1-426f-9247-bb680e5fe0c8",   // hyphen out of place
      "{67e55044-10b1-426f-9247-bb680e5fe0c8",  // unbalanced brace
      ""};
  for (const auto& text : texts) {
    auto direct = Uuid::parse(text);
    // Confirms that the reader itself refuses the text; without an error there would be nothing to
    // compare the decoder with.
    ASSERT_FALSE(direct.ok()) << text;
    // The expected text is taken from the UUID reader at run time, so a change in its wording does
    // not break this test. What is fixed is that the decoder passes the message on unchanged, with
    // no field name or position added.
    EXPECT_EQ(decode_error(R"({"type":"recording_stop","recordingId":")" + text + "\"}"),
              direct.error())
        << text;
  }
}

// ---------------------------------------------------------------- decoded values

TEST(SignalingInboundValues, FieldsLandWhereDeclared) {
  auto offer = SignalingInbound::decode(
      R"({"from":"viewer","sdp":"v=0\r\n","sessionId":"s\u00e9","type":"offer"})");
  ASSERT_TRUE(offer.ok());
  const auto& o = std::get<inbound::Offer>(offer->message);
  EXPECT_EQ(o.session_id, "s\xC3\xA9");
  EXPECT_EQ(o.sdp, "v=0\r\n");
  EXPECT_EQ(o.from, SignalingRole::Viewer);

  // Only the two required values are present, so the reason has to come out empty rather than as
  // an empty string.
  auto bye = SignalingInbound::decode(R"(["bye","s","viewer"])");
  ASSERT_TRUE(bye.ok());
  EXPECT_EQ(std::get<inbound::Bye>(bye->message).from, SignalingParty::Viewer);
  EXPECT_FALSE(std::get<inbound::Bye>(bye->message).reason.has_value());

  // Mixes several rules in one frame: the profile as a single-key object, a null audio rate read
  // as absent, and a frame rate of 0, which the decoder accepts because it checks only the type
  // and range of a number.
  auto quality = SignalingInbound::decode(
      R"({"type":"quality-change","sessionId":"s","profile":{"FAST_CONTROL":null},"params":{"width":1,"height":2,"fps":0,"bitrateKbpsMin":9,"bitrateKbpsMax":3,"keyframeIntervalSec":4,"codec":"jpeg_diff","audioKbps":null}})");
  ASSERT_TRUE(quality.ok()) << quality.error().display();
  const auto& q = std::get<inbound::QualityChange>(quality->message);
  EXPECT_EQ(q.profile, QualityProfile::FastControl);
  // The members are read through the optional below, so the test has to stop here if the
  // parameters were not decoded.
  ASSERT_TRUE(q.params.has_value());
  EXPECT_EQ(q.params->bitrate_kbps_min, 9u);  // not range-checked against the maximum
  EXPECT_EQ(q.params->codec, VideoCodec::JpegDiff);
  EXPECT_FALSE(q.params->audio_kbps.has_value());
  EXPECT_FALSE(q.initiated_by.has_value());

  auto error =
      SignalingInbound::decode(R"({"type":"error","code":"ROLE_TAKEN","message":"taken"})");
  ASSERT_TRUE(error.ok());
  const auto& e = std::get<inbound::Error>(error->message);
  EXPECT_FALSE(e.session_id.has_value());
  // The code arrives as ROLE_TAKEN but is shown as RoleTaken, so the text meant for people does
  // not use the wire spelling.
  EXPECT_EQ(signaling_error_text(e.code, e.message), "signaling error RoleTaken: taken");

  // Uses the largest u32 and u64 values in the array form. The sequence number has to be kept as
  // an integer throughout: a double cannot represent 18446744073709551615 and would round it up by
  // one. The 0 at the end is accepted as a lifetime.
  auto grant = SignalingInbound::decode(
      R"(["control_grant","ss","p","ft",4294967295,18446744073709551615,0])");
  ASSERT_TRUE(grant.ok());
  const auto& g = std::get<inbound::ControlGrant>(grant->message);
  EXPECT_EQ(g.fencing_version, 4294967295u);
  EXPECT_EQ(g.sequence_no, 18446744073709551615ull);

  auto request = SignalingInbound::decode(R"(["control_request","ss","p2"])");
  ASSERT_TRUE(request.ok());
  // Both fields are strings, so swapping them would still decode without an error; only comparing
  // the two values shows that each landed in its own member.
  EXPECT_EQ(std::get<inbound::ControlRequest>(request->message).screen_share_id, "ss");
  EXPECT_EQ(std::get<inbound::ControlRequest>(request->message).requester_participant_id, "p2");
}

// A missing segment length becomes 30000, unlike the endpoints, which stay empty when they are
// missing. The default has to be the same in both forms, since the object form lacks a key where
// the array form simply ends early.
TEST(SignalingInboundValues, RecordingStartDefaults) {
  auto object = SignalingInbound::decode(
      R"({"type":"recording_start","recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8","sessionId":"s"})");
  ASSERT_TRUE(object.ok());
  const auto& o = std::get<inbound::RecordingStart>(object->message);
  EXPECT_EQ(o.segment_ms, 30000u);
  // True if at least one endpoint is set, so this one check requires the three of them to be
  // empty.
  EXPECT_FALSE(o.segment_url_endpoint || o.segment_ack_endpoint || o.finalize_endpoint);

  auto array =
      SignalingInbound::decode(R"(["recording_start","67e55044-10b1-426f-9247-bb680e5fe0c8","s"])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(std::get<inbound::RecordingStart>(array->message).segment_ms, 30000u);

  auto low = SignalingInbound::decode(
      R"({"type":"recording_start","recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8","sessionId":"s","segmentMs":1000})");
  ASSERT_TRUE(low.ok());  // the state machine refuses it, not the reader
  EXPECT_EQ(std::get<inbound::RecordingStart>(low->message).segment_ms, 1000u);
}

TEST(SignalingInboundValues, ConsentResponseIsTheTrackersRecord) {
  auto r = SignalingInbound::decode(
      R"(["recording_consent_response","67E55044-10B1-426F-9247-BB680E5FE0C8","",{"REJECTED":null}])");
  ASSERT_TRUE(r.ok()) << r.error().display();
  // Binding the decoded alternative to the recording type ties the two together at compile time:
  // the consent tracker's record is what the decoder fills in, with no separate message type to
  // copy from.
  const recording::ConsentResponse& c = std::get<inbound::RecordingConsentResponse>(r->message);
  // The frame spells the id in upper case and kUuid is lower case, so this also checks that an id
  // is written back in the lower-case hyphenated form.
  EXPECT_EQ(c.recording_id.to_string(), kUuid);
  // An empty participant id is accepted: the decoder requires the field to be present and to be a
  // string, and leaves its content to the code that uses it.
  EXPECT_EQ(c.participant_id, "");
  EXPECT_EQ(c.decision, recording::ConsentDecision::Rejected);
  EXPECT_FALSE(c.text_version.has_value());
}

}  // namespace
}  // namespace quorin::session
