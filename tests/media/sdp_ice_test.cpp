// ICE records, ICE-server conversion, offer reading, the credentials of an
// ICE restart, the candidates libnice learned from checks, and the peer's
// error texts that need no remote peer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <string>

#include "core/json/read.hpp"
#include "core/json/write.hpp"
#include "core/runtime.hpp"
#include "media/ice.hpp"
#include "media/ice_learned_candidates.hpp"
#include "media/ice_restart.hpp"
#include "media/key_frame_requests.hpp"
#include "media/peer.hpp"
#include "media/peer_events.hpp"
#include "media/sdp_offer.hpp"
#include "media/stack_rehearsal.hpp"
#include "support/log_capture.hpp"

namespace quorin::media {
namespace {

TEST(MediaIceServerEntryJson, ObjectAndArrayForms) {
  auto object = json::from_text<IceServerEntry>(
      R"({"urls":["stun:a.example:3478","turn:b.example"],"credential":"c","extra":1})");
  ASSERT_TRUE(object.ok()) << object.error().message();
  EXPECT_EQ(object->urls, (std::vector<std::string>{"stun:a.example:3478", "turn:b.example"}));
  EXPECT_FALSE(object->username.has_value()) << "absent is none, not an empty text";
  EXPECT_EQ(object->credential, std::optional<std::string>("c"));

  auto array = json::from_text<IceServerEntry>(R"([["stun:x"],null,"pw"])");
  ASSERT_TRUE(array.ok()) << array.error().message();
  EXPECT_EQ(array->credential, std::optional<std::string>("pw"));
}

TEST(MediaIceServerEntryJson, Errors) {
  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case c : {
           Case{R"({"username":"u"})", "missing field `urls`"},
           Case{R"({"urls":"stun:x"})", "invalid type: string \"stun:x\", expected a sequence"},
           Case{R"([["stun:x"]])",
                "invalid length 1, expected struct IceServerEntry with 3 elements"},
           Case{R"(7)", "invalid type: integer `7`, expected struct IceServerEntry"},
       }) {
    auto r = json::from_text<IceServerEntry>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(MediaIceCandidatePayloadJson, OptionalMembersAndRanges) {
  auto minimal =
      json::from_text<IceCandidatePayload>(R"({"candidate":"candidate:1 1 udp 1 h 1 typ host"})");
  ASSERT_TRUE(minimal.ok());
  EXPECT_FALSE(minimal->sdp_mid || minimal->sdp_mline_index || minimal->username_fragment);

  auto full = json::from_text<IceCandidatePayload>(
      R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":65535,"usernameFragment":null,"x":[1]})");
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->sdp_mline_index, std::optional<std::uint16_t>(65535));

  auto too_big = json::from_text<IceCandidatePayload>(R"({"candidate":"c","sdpMLineIndex":65536})");
  ASSERT_FALSE(too_big.ok());
  EXPECT_NE(too_big.error().message().find("expected u16"), std::string::npos);

  auto short_array = json::from_text<IceCandidatePayload>(R"(["c"])");
  ASSERT_TRUE(short_array.ok()) << "optional-with-default fields may be left off the array";

  auto wrong = json::from_text<IceCandidatePayload>(R"("c")");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message().find("expected struct IceCandidatePayload"), std::string::npos);
}

TEST(MediaLocalCandidateRecordJson, WrittenInDeclarationOrder) {
  LocalCandidateRecord record{"candidate:1 1 UDP 2 192.0.2.50 5000 typ host", "", 0, std::nullopt};
  EXPECT_EQ(json::to_string(record),
            R"({"candidate":"candidate:1 1 UDP 2 192.0.2.50 5000 typ host","sdpMid":"",)"
            R"("sdpMLineIndex":0,"usernameFragment":null})");
}

TEST(MediaStackIceServers, EmptyListGivesNoServers) {
  auto r = to_stack_ice_servers({});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->stun_server);
  EXPECT_TRUE(r->turn_servers.empty());
}

TEST(MediaStackIceServers, EntriesBecomeStunAndTurnSettingsInOrder) {
  std::vector<IceServerEntry> servers{
      {{"stun:stun.example.org:19302", "stun:second.example"}, std::nullopt, std::nullopt},
      {{"turn:turn.example.org:3478?transport=udp", "turns:[2001:db8::1]"}, "user@x", "p:w/d"},
      {{"turn:t2.example"}, "u", ""},
  };
  auto r = to_stack_ice_servers(servers);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->stun_server, std::optional<std::string>("stun://stun.example.org:19302"));
  EXPECT_EQ(r->ignored_stun, (std::vector<std::string>{"stun://second.example:3478"}));
  // Credentials are percent-encoded so that they cannot change the server's address.
  EXPECT_EQ(r->turn_servers,
            (std::vector<std::string>{
                "turn://user%40x:p%3Aw%2Fd@turn.example.org:3478?transport=udp",
                "turns://user%40x:p%3Aw%2Fd@[2001:db8::1]:5349", "turn://u:@t2.example:3478"}));
}

TEST(MediaStackIceServers, InvalidEntriesFailTheBuildWithoutShowingSecrets) {
  struct Case {
    IceServerEntry entry;
  };
  const std::vector<IceServerEntry> bad{
      {{"http://example.org"}, std::nullopt, std::nullopt},
      {{"stun:"}, std::nullopt, std::nullopt},
      {{"stun:host:99999"}, std::nullopt, std::nullopt},
      {{"stun:host?transport=udp"}, std::nullopt, std::nullopt},
      {{"turn:host?transport=sctp"}, "u", "secret-pw"},
      {{"turn:host"}, std::nullopt, "secret-pw"},
      {{"turn:host"}, "u", std::nullopt},
      {{"turn:ho st"}, "u", "secret-pw"},
  };
  for (const auto& entry : bad) {
    auto r = to_stack_ice_servers(std::vector<IceServerEntry>{entry});
    ASSERT_FALSE(r.ok()) << entry.urls[0];
    const std::string text = r.error().display();
    EXPECT_TRUE(text.starts_with("internal: new_peer_connection: ")) << text;
    EXPECT_EQ(text.find("secret-pw"), std::string::npos) << text;
  }
}

// An offer as aiortc writes it, H.264 after VP8 and with RTX.
constexpr std::string_view kOffer =
    "v=0\r\n"
    "o=- 1 1 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 97 98 99 100 101 102\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=recvonly\r\n"
    "a=mid:0\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=extmap:12/recvonly http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
    "a=rtpmap:97 VP8/90000\r\n"
    "a=rtpmap:98 rtx/90000\r\n"
    "a=fmtp:98 apt=97\r\n"
    "a=rtpmap:99 H264/90000\r\n"
    "a=fmtp:99 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
    "a=rtpmap:101 H264/90000\r\n"
    "a=fmtp:101 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:102 rtx/90000\r\n"
    "a=fmtp:102 apt=101\r\n"
    "m=application 9 DTLS/SCTP 5000\r\n"
    "a=mid:1\r\n"
    "a=sctpmap:5000 webrtc-datachannel 65535\r\n";

TEST(MediaOfferSummary, FindsTheH264PayloadTypeWithPacketizationModeOne) {
  auto r = summarize_offer(kOffer);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->video);
  EXPECT_EQ(r->video->payload_type, 101);
  EXPECT_EQ(r->video->rtx_payload_type, std::optional<int>(102));
  EXPECT_EQ(r->video->twcc_extension_id, std::optional<int>(3));
  EXPECT_EQ(r->video->playout_delay_extension_id, std::optional<int>(12));
  EXPECT_EQ(r->video->profile_level_id, "42e01f");
  EXPECT_EQ(r->mids, (std::vector<std::string>{"0", "1"}));
}

TEST(MediaOfferSummary, PrefersConstrainedBaselineWhereverItIsOffered) {
  // 42001f (baseline) comes first; the encoder's stream is constrained baseline.
  std::string offer(kOffer);
  offer.replace(offer.find("packetization-mode=0;profile-level-id=42e01f"),
                std::strlen("packetization-mode=0;profile-level-id=42e01f"),
                "packetization-mode=1;profile-level-id=42001f");
  auto r = summarize_offer(offer);
  ASSERT_TRUE(r.ok() && r->video);
  EXPECT_EQ(r->video->payload_type, 101);
  // Without a constrained-baseline entry the first mode-1 entry is taken.
  offer.replace(offer.find("packetization-mode=1;profile-level-id=42e01f"),
                std::strlen("packetization-mode=1;profile-level-id=42e01f"),
                "packetization-mode=1;profile-level-id=640032");
  r = summarize_offer(offer);
  ASSERT_TRUE(r.ok() && r->video);
  EXPECT_EQ(r->video->payload_type, 99);
}

TEST(MediaOfferSummary, NoH264AndNotSdp) {
  std::string vp8_only(kOffer);
  for (auto pos = vp8_only.find("H264"); pos != std::string::npos; pos = vp8_only.find("H264")) {
    vp8_only.replace(pos, 4, "VP9x");
  }
  auto r = summarize_offer(vp8_only);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->video);
  EXPECT_FALSE(summarize_offer("hello").ok());
  EXPECT_FALSE(summarize_offer("").ok());
  EXPECT_FALSE(summarize_offer("v=0\r\nnonsense\r\n").ok());
}

TEST(MediaRemoteCandidates, MlineFromIndexOrMid) {
  auto offer = *summarize_offer(kOffer);
  EXPECT_EQ(candidate_mline(offer, 1, std::nullopt), 1u);
  EXPECT_EQ(candidate_mline(offer, std::nullopt, std::string("1")), 1u);
  EXPECT_EQ(candidate_mline(offer, std::nullopt, std::string("unknown")), 0u);
  EXPECT_EQ(candidate_mline(offer, std::nullopt, std::nullopt), 0u);
}

TEST(MediaRemoteCandidates, ShapeCheckWithAndWithoutPrefix) {
  const std::string body =
      "842163049 1 udp 1677729535 192.0.2.7 39211 typ srflx raddr 0.0.0.0 rport 0";
  for (const std::string& text : {body, "candidate:" + body, "a=candidate:" + body}) {
    auto r = normalize_candidate(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(*r, "candidate:" + body);
  }
  auto mdns = normalize_candidate("1 1 UDP 2122260223 4f1e3b7c-1.local 54321 typ host");
  EXPECT_TRUE(mdns.ok()) << "browsers hide host addresses behind mDNS names";
  for (const char* bad : {"garbage", "1 1 udp 5 1.2.3.4 70000 typ host",
                          "1 1 sctp 5 1.2.3.4 7 typ host", "1 1 udp 5 1.2.3.4 7 typ nonsense",
                          "1 1 udp 5 1.2.3.4 7 type host", "1 1 udp 5 1.2.3.4 7 typ host\r\na=x"}) {
    EXPECT_FALSE(normalize_candidate(bad).ok()) << bad;
  }
}

TEST(MediaLearnedCandidates, TargetsAsLibniceWritesThem) {
  const auto relay = candidate_target(
      "candidate:3 1 UDP 41885695 203.0.113.1 54357 typ relay raddr 198.51.100.2 rport 50000");
  ASSERT_TRUE(relay);
  EXPECT_EQ(*relay, (CandidateTarget{1, "udp", "203.0.113.1", 54357}));
  const auto v6 = candidate_target("candidate:1 1 udp 5 2001:DB8:0:0::1 9 typ host");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address, "2001:db8::1");
  EXPECT_EQ(candidate_target("candidate:1 1 udp 5 x.local 9 typ host")->address, "x.local");
  EXPECT_FALSE(candidate_target("candidate:1 1 udp 5 1.2.3.4 99999 typ host"));
  EXPECT_FALSE(candidate_target("garbage"));
}

TEST(MediaLearnedCandidates, RetypedKeepsEverythingButTheType) {
  EXPECT_EQ(
      retyped_candidate("candidate:3 1 udp 41885695 203.0.113.1 5 typ relay raddr 0.0.0.0 rport 0"),
      "candidate:3 1 udp 41885695 203.0.113.1 5 typ srflx raddr 0.0.0.0 rport 0");
  EXPECT_EQ(retyped_candidate("candidate:1 1 udp 7 192.0.2.9 5 typ host"),
            "candidate:1 1 udp 7 192.0.2.9 5 typ srflx");
  EXPECT_EQ(retyped_candidate("candidate:2 1 udp 7 192.0.2.9 5 typ srflx raddr 10.0.0.1 rport 9"),
            "candidate:2 1 udp 7 192.0.2.9 5 typ host raddr 10.0.0.1 rport 9");
}

// With the agent's relay gathered, the candidate goes in again once, whichever
// of the check and the signaling came first, and never for a target libnice
// did not learn.
TEST(MediaLearnedCandidates, OnceAgainWhicheverCameFirst) {
  const std::string line = "candidate:3 1 udp 41885695 203.0.113.1 54357 typ relay";
  const CandidateTarget target{1, "udp", "203.0.113.1", 54357};
  const CandidateTarget other{1, "udp", "203.0.113.1", 54358};
  {
    LearnedCandidates learned;
    learned.relay_gathered(1);
    EXPECT_FALSE(learned.learned(target));  // the check first
    const auto again = learned.sent(target, line, 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->attribute, retyped_candidate(line));
    EXPECT_EQ(again->mline, 0u);
    EXPECT_FALSE(learned.sent(target, line, 0));
    EXPECT_FALSE(learned.learned(target));
  }
  {
    LearnedCandidates learned;
    learned.relay_gathered(1);
    EXPECT_FALSE(learned.sent(target, line, 1));  // the candidate first, not yet taken in
    const auto again = learned.learned(target);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->mline, 1u);
    EXPECT_FALSE(learned.learned(target));
    EXPECT_FALSE(learned.sent(target, line, 1));
  }
  {
    LearnedCandidates learned;
    learned.relay_gathered(1);
    EXPECT_FALSE(learned.learned(other));
    EXPECT_FALSE(learned.sent(target, line, 0));
    learned.clear();  // an ICE restart: the relay stays
    EXPECT_FALSE(learned.learned(target));
    EXPECT_TRUE(learned.sent(target, line, 0));
  }
}

// A relay gathered after libnice learned the target pairs with it by itself:
// the candidate does not go in again (the relay would have two pairs to one
// address), whichever of the check and the signaling came first; nor does a
// TCP target, which no relay candidate pairs with.
TEST(MediaLearnedCandidates, NotAgainWithoutARelayBeforeTheCheck) {
  const std::string line = "candidate:3 1 udp 41885695 203.0.113.1 54357 typ relay";
  const CandidateTarget target{1, "udp", "203.0.113.1", 54357};
  struct Case {
    const char* name;
    bool relay_on_another_component;
    bool candidate_first;
  };
  for (const Case& c : {Case{"check first", false, false}, Case{"candidate first", false, true},
                        Case{"relay of another component", true, false}}) {
    SCOPED_TRACE(c.name);
    LearnedCandidates learned;
    if (c.relay_on_another_component) learned.relay_gathered(2);
    if (c.candidate_first) EXPECT_FALSE(learned.sent(target, line, 0));
    EXPECT_FALSE(learned.learned(target));
    learned.relay_gathered(1);  // the relay comes between the check and the signaling
    EXPECT_FALSE(learned.sent(target, line, 0));
    EXPECT_FALSE(learned.learned(target));
  }
  LearnedCandidates learned;
  learned.relay_gathered(1);
  const CandidateTarget tcp{1, "tcp", "203.0.113.1", 54357};
  EXPECT_FALSE(learned.learned(tcp));
  EXPECT_FALSE(
      learned.sent(tcp, "candidate:3 1 tcp 5 203.0.113.1 54357 typ host tcptype passive", 0));
}

// The offer with one set of ICE credentials, a fingerprint and a setup role in
// every m-line, as a browser writes it.
std::string browser_offer() {
  std::string offer(kOffer);
  const std::string transport =
      "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdef01234567\r\n"
      "a=fingerprint:sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:"
      "11:22:33:44:55:66:77:88:99\r\na=setup:actpass\r\na=rtcp-mux\r\n";
  for (const char* mid : {"a=mid:0\r\n", "a=mid:1\r\n"}) {
    offer.insert(offer.find(mid) + std::strlen(mid), transport);
  }
  return offer;
}

class MediaPeerWithoutViewer : public ::testing::Test {
 protected:
  Runtime runtime_{2, 2};
};

TEST_F(MediaPeerWithoutViewer, OfferThatIsNotSdpFailsWithParseOffer) {
  auto built = runtime_.block_on(build_peer_connection({}));
  ASSERT_TRUE(built.ok()) << built.error().display();
  auto [peer, events] = std::move(built).value();
  auto r = runtime_.block_on(answer_offer(peer.peer_connection, "not an sdp"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "internal: parse offer: session description must start with v=0");
  runtime_.block_on(peer.peer_connection->close());
}

TEST_F(MediaPeerWithoutViewer, CandidateBeforeAnyOfferIsRefused) {
  auto built = runtime_.block_on(build_peer_connection({}));
  ASSERT_TRUE(built.ok());
  auto [peer, events] = std::move(built).value();
  IceCandidatePayload candidate{"candidate:1 1 udp 1 192.0.2.9 5000 typ host", "0", 0,
                                std::nullopt};
  auto r = runtime_.block_on(add_remote_candidate(peer.peer_connection, candidate));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "internal: add_ice_candidate: no remote description set");
  runtime_.block_on(peer.peer_connection->close());
}

TEST_F(MediaPeerWithoutViewer, AnswerCarriesTheOfferedPayloadTypeAndRemoteCandidatesAreChecked) {
  auto built = runtime_.block_on(build_peer_connection({}));
  ASSERT_TRUE(built.ok());
  auto [peer, events] = std::move(built).value();
  // A browser-like offer with one set of ICE credentials and a fingerprint.
  const std::string offer = browser_offer();
  auto answer = runtime_.block_on(answer_offer(peer.peer_connection, offer));
  ASSERT_TRUE(answer.ok()) << answer.error().display();
  EXPECT_NE(answer->sdp.find("a=rtpmap:101 H264/90000"), std::string::npos) << answer->sdp;
  // Retransmissions (RTX for the chosen payload type) and NACK/PLI/FIR feedback.
  EXPECT_NE(answer->sdp.find("a=fmtp:102 apt=101"), std::string::npos) << answer->sdp;
  EXPECT_NE(answer->sdp.find("a=rtcp-fb:101 nack pli"), std::string::npos) << answer->sdp;
  EXPECT_NE(answer->sdp.find("a=rtcp-fb:101 ccm fir"), std::string::npos) << answer->sdp;
  EXPECT_EQ(answer->sdp.find("a=candidate"), std::string::npos);
  EXPECT_NE(answer->sdp.find("sendonly"), std::string::npos);

  // Structured bindings cannot be captured before clang 16: name the connection.
  const auto& connection = peer.peer_connection;
  auto ok = [&](IceCandidatePayload c) {
    return runtime_.block_on(add_remote_candidate(connection, std::move(c)));
  };
  EXPECT_TRUE(
      ok({"candidate:1 1 udp 2122260223 192.0.2.9 5000 typ host", "0", 0, std::nullopt}).ok());
  EXPECT_TRUE(
      ok({"1 1 udp 2122260223 192.0.2.9 5001 typ host", std::nullopt, 0, std::nullopt}).ok());
  EXPECT_TRUE(ok({"", std::string("0"), std::nullopt, std::nullopt}).ok()) << "end of candidates";
  auto bad = ok({"candidate:nonsense", "0", 0, std::nullopt});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().display().starts_with("internal: add_ice_candidate: "));
  auto out_of_range =
      ok({"candidate:1 1 udp 1 192.0.2.9 5000 typ host", std::nullopt, 7, std::nullopt});
  EXPECT_FALSE(out_of_range.ok());
  runtime_.block_on(peer.peer_connection->close());
}

// Disabled: GStreamer 1.22's DTLS elements take one certificate per process,
// made on first use; webrtcbin offers no way to give a connection its own (a
// certificate set on the decoder after webrtcbin made it is not the one the
// handshake uses). Enable once the stack allows a per-connection certificate.
// The start-up rehearsal goes through the whole answer on its made-up offer
// (a refused offer would leave the first session to pay the set-up after all).
TEST_F(MediaPeerWithoutViewer, TheStartUpRehearsalAnswersItsOffer) {
  quorin::testing::LogCapture logs;
  runtime_.block_on(rehearse_answer());
  EXPECT_EQ(logs.count({"quorin_agent::session::peer: answer rehearsed ms="}), 1u);
  EXPECT_EQ(logs.count({"answer rehearsal failed"}), 0u);
  EXPECT_EQ(logs.count({"quorin_agent::session::peer: offer answered"}), 1u);
}

TEST_F(MediaPeerWithoutViewer, DISABLED_TwoConnectionsUseDifferentDtlsCertificates) {
  std::vector<std::string> fingerprints;
  for (int i = 0; i < 2; ++i) {
    auto built = runtime_.block_on(build_peer_connection({}));
    ASSERT_TRUE(built.ok());
    auto [peer, events] = std::move(built).value();
    auto answer = runtime_.block_on(answer_offer(peer.peer_connection, browser_offer()));
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    const auto at = answer->sdp.find("a=fingerprint:");
    ASSERT_NE(at, std::string::npos);
    fingerprints.push_back(answer->sdp.substr(at, answer->sdp.find('\r', at) - at));
    runtime_.block_on(peer.peer_connection->close());
  }
  EXPECT_NE(fingerprints[0], fingerprints[1]);
}

TEST_F(MediaPeerWithoutViewer, BadTurnServerFailsTheBuild) {
  std::vector<IceServerEntry> servers{{{"turn:turn.example.org"}, std::nullopt, std::nullopt}};
  auto built = runtime_.block_on(build_peer_connection(servers));
  ASSERT_FALSE(built.ok());
  EXPECT_TRUE(built.error().display().starts_with("internal: new_peer_connection: "));
}

TEST(MediaKeyFrameRequests, PictureLossIsAnsweredAtMostOncePerSecond) {
  using namespace std::chrono_literals;
  KeyFrameRequests requests;
  const auto t0 = KeyFrameRequests::Clock::time_point{} + 100s;
  EXPECT_FALSE(requests.take(t0)) << "nothing asked";
  requests.picture_lost();
  EXPECT_TRUE(requests.take(t0));
  EXPECT_FALSE(requests.take(t0 + 1ms)) << "consumed";
  requests.picture_lost();  // a repeated PLI 300 ms later waits for the second to pass
  EXPECT_FALSE(requests.take(t0 + 300ms));
  EXPECT_FALSE(requests.take(t0 + 999ms));
  EXPECT_TRUE(requests.take(t0 + 1000ms));
  requests.picture_lost();
  requests.picture_lost();  // several requests in a row make one key frame
  EXPECT_TRUE(requests.take(t0 + 2500ms));
  EXPECT_FALSE(requests.take(t0 + 3600ms));
}

// The encoder's loop is woken exactly when take() would grant a request now.
TEST(MediaKeyFrameRequests, TheWakerIsToldWhenARequestIsDue) {
  using namespace std::chrono_literals;
  KeyFrameRequests requests;
  int woken = 0;
  requests.on_due([&woken] { ++woken; });
  const auto t0 = KeyFrameRequests::Clock::time_point{} + 100s;
  requests.connected();
  EXPECT_EQ(woken, 1) << "a new connection";
  EXPECT_TRUE(requests.take(t0));
  requests.picture_lost(t0 + 300ms);
  EXPECT_EQ(woken, 1) << "a loss within a second of the last key frame waits";
  requests.picture_lost(t0 + 1000ms);
  EXPECT_EQ(woken, 2) << "the second has passed";
  EXPECT_TRUE(requests.take(t0 + 1000ms));
  requests.connected();
  EXPECT_EQ(woken, 3) << "a connection never waits";
  requests.on_due({});
  requests.connected();
  EXPECT_EQ(woken, 3) << "no waker";
}

TEST(MediaKeyFrameRequests, ConnectingAsksAtOnce) {
  using namespace std::chrono_literals;
  KeyFrameRequests requests;
  const auto t0 = KeyFrameRequests::Clock::time_point{} + 100s;
  requests.picture_lost();
  EXPECT_TRUE(requests.take(t0));
  requests.connected();
  EXPECT_TRUE(requests.take(t0 + 10ms)) << "a new connection does not wait for the second";
}

// ---- ICE restarts: what an offer's credentials say, and the answer's rewrite

TEST(MediaIceRestart, AnOfferWithNewCredentialsRestarts) {
  const auto with = [](std::string_view ufrag, std::string_view pwd, bool session_level) {
    std::string offer(kOffer);
    const std::string lines = fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\n", ufrag, pwd);
    offer.insert(session_level ? offer.find("a=group") : offer.find("a=mid:0"), lines);
    return *summarize_offer(offer);
  };
  const OfferSummary first = with("aB1+", "p/ssw0rdp/ssw0rdp/ssw0", false);
  EXPECT_EQ(first.ice_ufrag, "aB1+");
  EXPECT_EQ(first.ice_pwd, "p/ssw0rdp/ssw0rdp/ssw0");
  EXPECT_EQ(with("sEss", "sessionsessionsessionse", true).ice_ufrag, "sEss");
  EXPECT_FALSE(restarts_ice(first, with("aB1+", "p/ssw0rdp/ssw0rdp/ssw0", false)));
  EXPECT_FALSE(restarts_ice(first, with("aB1+", "p/ssw0rdp/ssw0rdp/ssw0", true)));
  EXPECT_TRUE(restarts_ice(first, with("zZ9/", "p/ssw0rdp/ssw0rdp/ssw0", false)));
  EXPECT_TRUE(restarts_ice(first, with("aB1+", "another-passwordanother", false)));
}

TEST(MediaIceRestart, FreshCredentialsAreLongRandomIceChars) {
  const IceCredentials a = fresh_ice_credentials();
  const IceCredentials b = fresh_ice_credentials();
  for (const std::string& s : {a.ufrag, a.pwd, b.ufrag, b.pwd}) {
    EXPECT_EQ(s.size(), 32u);
    for (char c : s)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << s;
  }
  EXPECT_NE(a.ufrag, b.ufrag);
  EXPECT_NE(a.pwd, b.pwd);
  EXPECT_NE(a.ufrag, a.pwd);
}

TEST(MediaIceRestart, TheAnswerCarriesTheStreamsCredentialsEverywhere) {
  const std::string answer_text =
      "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-ufrag:old0\r\n"
      "a=group:BUNDLE 0 1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 101\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:old1\r\n"
      "a=ice-pwd:oldpasswordoldpassword1\r\na=mid:0\r\na=sendonly\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:old2\r\na=ice-pwd:oldpasswordoldpassword2\r\na=mid:1\r\n";
  GstSDPMessage* raw = nullptr;
  ASSERT_EQ(gst_sdp_message_new_from_text(answer_text.c_str(), &raw), GST_SDP_OK);
  const IceCredentials fresh{"NEWufragNEWufragNEWufragNEWufrag",
                             "NEW/pwd+NEW/pwd+NEW/pwd+NEW/pwd+"};
  set_answer_credentials(raw, fresh);
  gchar* text = gst_sdp_message_as_text(raw);
  const std::string out = text;
  g_free(text);
  gst_sdp_message_free(raw);
  EXPECT_EQ(out.find("old"), std::string::npos) << out;
  std::size_t ufrags = 0, pwds = 0;
  for (std::size_t p = out.find("a=ice-ufrag:" + fresh.ufrag + "\r\n"); p != std::string::npos;
       p = out.find("a=ice-ufrag:" + fresh.ufrag + "\r\n", p + 1)) {
    ++ufrags;
  }
  for (std::size_t p = out.find("a=ice-pwd:" + fresh.pwd + "\r\n"); p != std::string::npos;
       p = out.find("a=ice-pwd:" + fresh.pwd + "\r\n", p + 1)) {
    ++pwds;
  }
  EXPECT_EQ(ufrags, 3u);
  EXPECT_EQ(pwds, 2u);
  EXPECT_NE(out.find("a=mid:0\r\na=sendonly\r\n"), std::string::npos) << "the rest stays";
}

}  // namespace
}  // namespace quorin::media
