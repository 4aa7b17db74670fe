// The signaling socket against an independent WebSocket peer (aiohttp), over
// plain TCP and over TLS with the extra CA bundle.
#include "session/signaling_socket.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "session/signaling_url.hpp"
#include "session/ws_peer.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;

// Covers the signaling client from URL building to live connections. The first tests call the URL
// helpers directly; the fixture tests connect to a peer that is steered with command() and reports
// what it saw as text lines, read through expect_line() or peer_. What the socket returns is thus
// checked against what the other end observed. The fixture tests also depend on process-wide
// environment variables for the extra CA file and the cleartext setting, so a test that changes
// one has to put it back.
TEST(SignalingUrl, AppendsTheAgentsQueryPairsInOrder) {
  struct Case {
    std::string url;
    std::optional<std::string> connect_token;
    std::string jwt;
    std::string expected;
  };
  // An absent connect token and an empty one differ: nullopt adds no resumeToken, while "" still
  // adds "resumeToken=". An empty jwt adds nothing. The separator depends on the URL: "?" when
  // there is no query, "&" after "room=1", and nothing extra after a bare "?". A fragment stays
  // last, behind the added pairs. In the escaped row the space becomes "+", and é becomes its two
  // UTF-8 bytes, %C3%A9.
  const std::vector<Case> cases = {
      {"wss://sig.example/ws?room=1", "ct", "",
       "wss://sig.example/ws?room=1&resumeToken=ct&role=device&sessionId=s-1"},
      {"wss://sig.example/ws", std::nullopt, "jwt",
       "wss://sig.example/ws?token=jwt&role=device&sessionId=s-1"},
      {"wss://sig.example/ws", "", "",
       "wss://sig.example/ws?resumeToken=&role=device&sessionId=s-1"},
      {"ws://10.0.0.1:8080", "a b+c&d=é", "",
       "ws://10.0.0.1:8080?resumeToken=a+b%2Bc%26d%3D%C3%A9&role=device&sessionId=s-1"},
      {"wss://sig.example/ws?", std::nullopt, "", "wss://sig.example/ws?role=device&sessionId=s-1"},
      {"wss://sig.example/ws#frag", std::nullopt, "",
       "wss://sig.example/ws?role=device&sessionId=s-1#frag"},
  };
  for (const auto& c : cases) {
    auto url = build_signaling_url(c.url, c.connect_token, c.jwt, "s-1");
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.error().display();
    EXPECT_EQ(*url, c.expected);
  }
}

TEST(SignalingUrl, RefusesRelativeUrls) {
  for (const std::string text : {"/ws/room", "sig.example/ws", "", "wss://exa mple"}) {
    auto url = build_signaling_url(text, std::nullopt, "", "s");
    ASSERT_FALSE(url.ok()) << text;
    // Only the prefix up to the opening parenthesis is compared, so the parser's own explanation
    // can change without breaking the test.
    EXPECT_TRUE(
        url.error().display().starts_with("internal: invalid signaling url: " + text + " ("))
        << url.error().display();
  }
}

// Form encoding is not the usual URI escaping: a space turns into "+", and "~" is escaped as %7E
// although URIs leave it alone.
TEST(FormUrlencode, UnreservedBytesStay) {
  EXPECT_EQ(form_urlencode("AZaz09*-._"), "AZaz09*-._");
  EXPECT_EQ(form_urlencode(" ~/?"), "+%7E%2F%3F");
}

class SignalingSocketTest : public testing::WsPeerTest {
 protected:
  // Blocks the test thread until the connect coroutine finishes, so tests read as straight-line
  // code. The limit bounds the attempt; only the stall check shortens it.
  Result<std::shared_ptr<SignalingSocket>, std::string> connect(Runtime& rt, std::string url,
                                                                std::chrono::seconds limit = 10s) {
    return rt.block_on(connect_signaling(std::move(url), limit));
  }
};

TEST_F(SignalingSocketTest, TlsHandshakeSendsOnlyTheStandardHeaders) {
  Runtime rt;
  auto sock = connect(
      rt, "wss://localhost:" + std::to_string(wss_port_) + "/signal?role=device&sessionId=s%201");
  ASSERT_TRUE(sock.ok()) << sock.error();
  EXPECT_EQ(expect_line("CONNECT"), "CONNECT /signal?role=device&sessionId=s%201");
  std::vector<std::string> headers;
  while (true) {
    auto line = peer_->read_line(5s);
    ASSERT_TRUE(line);
    if (*line == "HEADERS-END") break;
    // Cuts the header name out of a reported line: it starts after a seven-character prefix and
    // ends before the colon. With the colon at index 11 the length is 11 - 7 = 4, enough for
    // "Host".
    headers.push_back(line->substr(7, line->find(':') - 7));
  }
  std::sort(headers.begin(), headers.end());
  // Sorted names are compared as a whole list, so header order is free but one additional header,
  // such as Origin or User-Agent, fails the test.
  EXPECT_EQ(headers, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key",
                                               "Sec-WebSocket-Version", "Upgrade"}));
}

TEST_F(SignalingSocketTest, TextFramesBothWaysBinarySkippedPingAnswered) {
  Runtime rt;
  auto sock = connect(rt, wss_url());
  ASSERT_TRUE(sock.ok()) << sock.error();
  auto socket = *sock;
  // Waits until the peer has reported the whole handshake before any command is sent to it.
  expect_line("HEADERS-END");
  // The binary frame and the ping are queued ahead of the text, yet the single read() below must
  // return the text. It has to pass over both, and the PONG line shows that the ping was still
  // answered.
  command("binary ignored");
  command("ping");
  command(R"(text {"type":"bye"})");
  // The read is spawned on the socket's own executor while block_on waits for its result here.
  auto frame = rt.block_on(asio::co_spawn(socket->executor(), socket->read(), asio::use_awaitable));
  EXPECT_EQ(frame.kind, SignalingFrame::Kind::Text);
  EXPECT_EQ(frame.text, "{\"type\":\"bye\"}");
  EXPECT_EQ(expect_line("PONG"), "PONG");

  auto sent = rt.block_on(asio::co_spawn(socket->executor(),
                                         socket->write_text("{\"type\":\"register_device\"}"),
                                         asio::use_awaitable));
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(expect_line("RECV"), "RECV {\"type\":\"register_device\"}");

  command("close 4000 room closed");
  auto closed =
      rt.block_on(asio::co_spawn(socket->executor(), socket->read(), asio::use_awaitable));
  EXPECT_EQ(closed.kind, SignalingFrame::Kind::Closed);
  // A close frame arrives as a normal result whose text is the code, a space and the reason.
  EXPECT_EQ(closed.text, "4000 room closed");
}

TEST_F(SignalingSocketTest, AbortedConnectionIsAReadError) {
  Runtime rt;
  auto sock = connect(rt, wss_url());
  ASSERT_TRUE(sock.ok()) << sock.error();
  auto socket = *sock;
  expect_line("HEADERS-END");
  command("drop");
  auto frame = rt.block_on(asio::co_spawn(socket->executor(), socket->read(), asio::use_awaitable));
  // A connection lost without a close frame must be told apart from Closed. The message only has
  // to be non-empty, since its wording is not fixed here.
  EXPECT_EQ(frame.kind, SignalingFrame::Kind::Error);
  EXPECT_FALSE(frame.text.empty());
}

// The URL carries the connect token, the socket the SDP: cleartext only when
// development asks for it by name.
TEST_F(SignalingSocketTest, AWsUrlIsRefusedUnlessTheDevelopmentSettingAllowsIt) {
  Runtime rt;
  const std::string refusal =
      "insecure signaling URL refused: scheme `ws` sends the connect token and the SDP in clear "
      "text; the signaling URL must be wss (set QUORIN_ALLOW_INSECURE_SIGNALING=1 to allow ws in "
      "development)";
  // Only the exact value "1" opens the gate; "true", "yes" and " 1" with its leading space are
  // refused like an unset variable. The null entry stands for unset, and its cast gives the list a
  // single element type.
  for (const char* setting : {static_cast<const char*>(nullptr), "", "0", "true", "yes", " 1"}) {
    if (setting) {
      setenv("QUORIN_ALLOW_INSECURE_SIGNALING", setting, 1);
    } else {
      unsetenv("QUORIN_ALLOW_INSECURE_SIGNALING");
    }
    auto refused = connect(rt, ws_url("/refused"));
    ASSERT_FALSE(refused.ok()) << (setting ? setting : "(unset)");
    EXPECT_EQ(refused.error(), refusal);
  }
  setenv("QUORIN_ALLOW_INSECURE_SIGNALING", "1", 1);
  auto allowed = connect(rt, ws_url("/allowed"));
  // Cleared before the assertion, because a failing ASSERT returns at once and would leave
  // cleartext allowed for later tests. It also means the wss connection below succeeds without the
  // setting.
  unsetenv("QUORIN_ALLOW_INSECURE_SIGNALING");
  ASSERT_TRUE(allowed.ok()) << allowed.error();
  // No refused attempt reached the room.
  EXPECT_EQ(expect_line("CONNECT"), "CONNECT /allowed");
  auto secure = connect(rt, wss_url("/secure"));
  ASSERT_TRUE(secure.ok()) << secure.error();
  EXPECT_EQ(expect_line("CONNECT"), "CONNECT /secure");
}

TEST_F(SignalingSocketTest, ConnectFailures) {
  Runtime rt;
  // Without the extra roots the test CA is unknown.
  unsetenv("QUORIN_EXTRA_CA_FILE");
  auto untrusted = connect(rt, wss_url());
  ASSERT_FALSE(untrusted.ok());
  EXPECT_TRUE(untrusted.error().starts_with("TLS error: ")) << untrusted.error();
  // The CA has to be back before the next attempt, otherwise that one would fail on an unknown
  // issuer and prove nothing about the host name.
  setenv("QUORIN_EXTRA_CA_FILE", ca_.c_str(), 1);

  // The certificate names localhost only: the same server by address fails.
  auto wrong_name = connect(rt, "wss://127.0.0.1:" + std::to_string(wss_port_) + "/");
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_TRUE(wrong_name.error().starts_with("TLS error: ")) << wrong_name.error();

  auto refused =
      connect(rt, "wss://127.0.0.1:" + std::to_string(quorin::testing::free_tcp_port()) + "/");
  ASSERT_FALSE(refused.ok());
  // Matches one word only, as the rest of the text may vary with the system.
  EXPECT_NE(refused.error().find("refused"), std::string::npos) << refused.error();

  auto scheme = connect(rt, "https://127.0.0.1/");
  ASSERT_FALSE(scheme.ok());
  EXPECT_EQ(scheme.error(), "URL error: unsupported URL scheme `https`");

  // A server that accepts and never answers: the bound ends the attempt.
  const auto start = std::chrono::steady_clock::now();
  auto stalled = connect(rt, "wss://127.0.0.1:" + std::to_string(stall_port_) + "/", 1s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error(), "connection timed out after 1 s");
  // Leaves slack above the 1 s limit for a slow machine, yet stays well under the 10 s default, so
  // ignoring the passed limit would be noticed.
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace quorin::session
