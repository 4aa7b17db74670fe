// The reader and writer tasks between a real WebSocket peer and the session's
// two queues: what is forwarded, what is dropped, how each end is seen.
#include "session/signaling_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <thread>

#include <gtest/gtest.h>

#include "session/ws_peer.hpp"
#include "support/log_capture.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;

class SignalingClientTest : public testing::WsPeerTest {
 protected:
  void SetUp() override {
    WsPeerTest::SetUp();
    auto sock = rt_.block_on(connect_signaling(wss_url("/room"), 10s));
    ASSERT_TRUE(sock.ok()) << sock.error();
    expect_line("HEADERS-END");
    spawn_signaling_tasks(*sock, inbound_, outbound_);
  }

  // The next inbound message (or nullopt once the reader has ended).
  std::optional<SignalingInbound> next() {
    return rt_.block_on([](InboundQueue q) -> Task<std::optional<SignalingInbound>> {
      co_return co_await q.receive();
    }(inbound_));
  }

  Result<void> send(SignalingOutbound message) {
    return rt_.block_on(send_signaling(outbound_, std::move(message)));
  }

  quorin::testing::LogCapture logs_;
  Runtime rt_;
  InboundQueue inbound_{rt_.executor(), kSignalingQueueCapacity};
  OutboundQueue outbound_{rt_.executor(), kSignalingQueueCapacity};
};

TEST_F(SignalingClientTest, ForwardsMessagesInOrderAndDropsWhatDoesNotDecode) {
  command(R"(text {"type":"peer_ready","sessionId":"s","peer":"viewer"})");
  command("text {\"type\":\"Offer\"}");  // an unknown tag
  command("text [1,2");                  // not JSON
  command("text ");                      // empty
  command("binary {\"type\":\"bye\"}");  // binary frames carry nothing
  command("ping");
  command(R"(text {"type":"bye","sessionId":"s","from":"viewer"})");

  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tag(), "peer_ready");
  auto second = next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->tag(), "bye");
  EXPECT_EQ(expect_line("PONG"), "PONG");

  EXPECT_EQ(logs_.count({"WARN", "drop unrecognised signaling frame"}), 3u);
  EXPECT_EQ(logs_.count({"drop unrecognised signaling frame", "unknown variant `Offer`",
                         R"(body="{\"type\":\"Offer\"}")"}),
            1u);
  EXPECT_EQ(logs_.count({"drop unrecognised signaling frame",
                         "error=EOF while parsing a value at line 1 column 0"}),
            1u);
}

TEST_F(SignalingClientTest, AnOversizedUnreadableFrameIsLoggedByItsStartOnly) {
  command("text [" + std::string(50'000, '7'));  // never closed: not JSON
  command(R"(text {"type":"bye","sessionId":"s","from":"viewer"})");
  auto bye = next();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->tag(), "bye");
  std::size_t dropped = 0;
  for (const auto& line : logs_.lines()) {
    if (line.find("drop unrecognised signaling frame") == std::string::npos) continue;
    ++dropped;
    EXPECT_LT(line.size(), 1500u);
    EXPECT_NE(line.find("… (50001 bytes)"), std::string::npos) << line.substr(0, 200);
  }
  EXPECT_EQ(dropped, 1u);
}

TEST_F(SignalingClientTest, CloseFrameEndsTheReaderAndClosesTheInboundQueue) {
  command("close 4001 session ended");
  EXPECT_FALSE(next().has_value());
  EXPECT_EQ(logs_.count({"INFO", "quorin_agent::session::signaling",
                         "signaling socket closed by peer", "reason=4001 session ended"}),
            1u);
}

// A close reason is the peer's text: its escape sequences and line breaks must
// neither drive the terminal nor start a forged log line.
TEST_F(SignalingClientTest, ControlCharactersOfACloseReasonAreLoggedEscaped) {
  command(
      R"(close-json 4002 "bye\u001b[2J\u001b[31mred\n2026-01-01T00:00:00Z ERROR forged\r\u0007\u009b1m")");
  EXPECT_FALSE(next().has_value());
  const auto lines = logs_.lines();
  std::vector<std::string> closed;
  for (const auto& line : lines) {
    if (line.find("signaling socket closed by peer") != std::string::npos) closed.push_back(line);
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
  }
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_TRUE(closed[0].ends_with(
      R"(reason=4002 bye\u{1b}[2J\u{1b}[31mred\n2026-01-01T00:00:00Z ERROR forged\r\u{7}\u{9b}1m)"))
      << closed[0];
}

// Longer than any real message: the connection fails (1009) and says why.
TEST_F(SignalingClientTest, AMessageOverTheLimitEndsTheReaderWithItsReason) {
  // {"t":"…"} is 8 bytes around the padding: one message at the limit, one over it.
  command("repeat 1 " + std::to_string(kMaxSignalingMessageBytes - 8) + R"( {"t":"{pad}"})");
  command("repeat 1 " + std::to_string(kMaxSignalingMessageBytes - 7) + R"( {"t":"{pad}"})");
  command(R"(text {"type":"bye","sessionId":"s","from":"viewer"})");
  EXPECT_FALSE(next().has_value());  // the bye after it never arrives
  EXPECT_EQ(logs_.count({"WARN", "drop unrecognised signaling frame", "(262144 bytes)"}), 1u);
  EXPECT_EQ(logs_.count({"WARN", "signaling read error",
                         "error=a message over the 262144-byte limit; connection closed with "
                         "1009"}),
            1u);
  EXPECT_EQ(expect_line("GONE"), "GONE");
}

TEST_F(SignalingClientTest, ALostConnectionIsAReadError) {
  command("drop");
  EXPECT_FALSE(next().has_value());
  EXPECT_EQ(logs_.count({"WARN", "signaling read error", "error="}), 1u);
}

TEST_F(SignalingClientTest, WritesQueuedMessagesInOrderAsCompactJson) {
  ASSERT_TRUE(send(outbound::RegisterDevice{"s-1"}).ok());
  ASSERT_TRUE(send(outbound::Bye{"s-1", std::string(kClientStopReason)}).ok());
  EXPECT_EQ(expect_line("RECV"), R"(RECV {"type":"register_device","sessionId":"s-1"})");
  EXPECT_EQ(expect_line("RECV"), R"(RECV {"type":"bye","sessionId":"s-1","reason":"client_stop"})");
}

TEST_F(SignalingClientTest, MessagesQueuedBeforeTheSessionEndsStillGoOut) {
  ASSERT_TRUE(send(outbound::Bye{"s-1", std::string(kClientStopReason)}).ok());
  outbound_.close();  // the session ends right after queueing its bye
  EXPECT_EQ(expect_line("RECV"), R"(RECV {"type":"bye","sessionId":"s-1","reason":"client_stop"})");
}

TEST_F(SignalingClientTest, SendingAfterTheWriterEndedFailsAtOnce) {
  command("drop");
  EXPECT_EQ(expect_line("GONE"), "GONE");
  // Writes into the dead connection fail; the writer ends and closes its queue.
  Result<void> last;
  for (int i = 0; i < 50 && last.ok(); ++i) {
    last = send(outbound::RegisterDevice{"s"});
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().display(), "internal: signaling tx closed");
  EXPECT_EQ(logs_.count({"WARN", "signaling write error"}), 1u);
}

TEST(SignalingQueues, The33rdSendWaitsForASlot) {
  Runtime rt;
  OutboundQueue queue(rt.executor(), kSignalingQueueCapacity);
  const bool waited = rt.block_on([](OutboundQueue q) -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    for (int i = 0; i < 32; ++i) {
      if (!(co_await send_signaling(q, outbound::RegisterDevice{"s"})).ok()) co_return false;
    }
    auto r = co_await (send_signaling(q, outbound::RegisterDevice{"s"}) || sleep_for(200ms));
    co_return r.index() == 1;
  }(queue));
  EXPECT_TRUE(waited);
}

}  // namespace
}  // namespace quorin::session
