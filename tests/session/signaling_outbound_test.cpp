// The agent's signaling messages in their exact wire text.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "session/signaling_outbound.hpp"

namespace quorin::session {
namespace {

// Pins down the exact JSON text that to_json produces for outbound signaling messages. Each row
// pairs a message with its expected text, and the one parameterised test serialises the message,
// compares byte for byte, then parses the text back. Spacing, member order and the treatment of
// absent optionals are therefore all part of the contract. A new message shape needs only another
// row in the suite at the end.
struct Case {
  std::string name;
  SignalingOutbound message;
  std::string expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing parameter is shown by
// its name and not as a dump of bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SignalingOutboundText : public ::testing::TestWithParam<Case> {};

TEST_P(SignalingOutboundText, IsCompactWithTypeFirst) {
  const std::string text = to_json(GetParam().message);
  // Plain string equality: a reordered member or an added space fails even where the JSON would
  // mean the same.
  EXPECT_EQ(text, GetParam().expected);
  // Whatever is written must read back as JSON.
  EXPECT_TRUE(json::parse(text).ok()) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Variants, SignalingOutboundText,
    ::testing::Values(
        Case{"RegisterDevice", outbound::RegisterDevice{"s1"},
             R"({"type":"register_device","sessionId":"s1"})"},
        Case{"RegisterViewer", outbound::RegisterViewer{"s1"},
             R"({"type":"register_viewer","sessionId":"s1"})"},
        Case{"RegisterResume", outbound::RegisterResume{"s1", "tok"},
             R"({"type":"register_resume","sessionId":"s1","resumeToken":"tok"})"},
        Case{"Offer", outbound::Offer{"s1", "v=0\r\n"},
             R"({"type":"offer","sessionId":"s1","sdp":"v=0\r\n"})"},
        Case{"Answer", outbound::Answer{"s1", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"},
             R"({"type":"answer","sessionId":"s1","sdp":"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"})"},
        Case{
            "LocalCandidateAsTheAgentSendsIt",
            outbound::IceCandidate{
                "s1", {"candidate:1 1 UDP 2015363327 10.0.0.2 5000 typ host", "", 0, std::nullopt}},
            R"({"type":"ice_candidate","sessionId":"s1","candidate":{"candidate":"candidate:1 1 UDP 2015363327 10.0.0.2 5000 typ host","sdpMid":"","sdpMLineIndex":0}})"},
        Case{
            "CandidateAbsentMembers",
            outbound::IceCandidate{"s1", {"c", std::nullopt, std::nullopt, std::nullopt}},
            R"({"type":"ice_candidate","sessionId":"s1","candidate":{"candidate":"c","sdpMid":null,"sdpMLineIndex":null}})"},
        Case{
            "CandidateWithFragment", outbound::IceCandidate{"s1", {"c", "0", 65535, "uf"}},
            R"({"type":"ice_candidate","sessionId":"s1","candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":65535,"usernameFragment":"uf"}})"},
        Case{"ByeWithoutReason", outbound::Bye{"s1", std::nullopt},
             R"({"type":"bye","sessionId":"s1"})"},
        Case{"ByeClientStop", outbound::Bye{"s1", std::string(kClientStopReason)},
             R"({"type":"bye","sessionId":"s1","reason":"client_stop"})"},
        Case{
            "ControlTokenInvalidWithoutSequence",
            outbound::ControlTokenInvalid{"ss", "p", "FENCE_STALE", std::nullopt},
            R"({"type":"control_token_invalid","screenShareId":"ss","participantId":"p","code":"FENCE_STALE"})"},
        Case{
            "ControlTokenInvalidWithSequence",
            outbound::ControlTokenInvalid{"ss", "p", "FENCE_STALE", 18446744073709551615ull},
            R"({"type":"control_token_invalid","screenShareId":"ss","participantId":"p","code":"FENCE_STALE","sequence_no":18446744073709551615})"},
        Case{"EscapesAndUtf8", outbound::RegisterDevice{"a\"b\\c\x01\xC3\xA9"},
             "{\"type\":\"register_device\",\"sessionId\":\"a\\\"b\\\\c\\u0001\xC3\xA9\"}"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorin::session
