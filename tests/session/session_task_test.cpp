// The session task against a scripted signaling peer: joining the room, and
// every way a session ends before media flows (the viewer-facing media path is
// exercised by the end-to-end session test).
#include "session/session_task.hpp"
#include "session/session_waits.hpp"

#include <gtest/gtest.h>

#include "session/ws_peer.hpp"
#include "support/log_capture.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;

// Runs the real session task under a real session manager while a scripted WebSocket peer plays
// the signaling service. Each test starts a session, waits for the line the peer reports, tells
// the peer what to send or how to close, and then checks the end kind, the final status and the
// log. Waiting for the peer's RECV line before sending a command shows that the session has
// registered. The runtime is declared before the manager because the manager is built on its
// executor and has to be destroyed first.
class SessionTaskTest : public testing::WsPeerTest {
 protected:
  void SetUp() override {
    WsPeerTest::SetUp();
    unsetenv("DISPLAY");  // no desktop: the session runs without an input sink
  }

  // The session id has to match the one in the scripted frames, and the space in the token makes
  // the query encoding visible as ct+1.
  SessionParams params(std::string url) {
    SessionParams p;
    p.session_id = "s-1";
    p.signaling_url = std::move(url);
    p.connect_token = "ct 1";
    p.fps = 30;
    p.width = 1280;
    p.height = 720;
    p.bitrate_kbps = 2000;
    return p;
  }

  void start(std::string url) {
    // Blocks only until the manager has accepted the start; connecting and joining go on in the
    // background.
    auto started = rt_.block_on(manager_.start(params(std::move(url))));
    ASSERT_TRUE(started.ok()) << started.error().display();
  }

  // Waits until the status is no longer Connecting/Connected; its JSON.
  std::string wait_for_end() { return status_json(testing::wait_for_end(manager_)); }
  // Waits for the end; its kind.
  std::optional<EndKind> end_kind() {
    const auto end = testing::wait_for_end_kind(manager_);
    if (!end) return std::nullopt;
    return end->kind();
  }

  quorin::testing::LogCapture logs_;
  Runtime rt_;
  SessionManager manager_ = SessionManager::create(rt_.executor(), session_task);
};

TEST_F(SessionTaskTest, JoinsWithTheQueryAndRegistersFirstThenEndsOnASignalingError) {
  start(wss_url("/signal?room=7"));
  // The URL already has a query, so the session's parameters are appended with & and room=7 is
  // kept.
  EXPECT_EQ(expect_line("CONNECT"),
            "CONNECT /signal?room=7&resumeToken=ct+1&role=device&sessionId=s-1");
  EXPECT_EQ(expect_line("RECV"), R"(RECV {"type":"register_device","sessionId":"s-1"})");
  command(R"(text {"type":"error","code":"SESSION_NOT_FOUND","message":"gone"})");
  EXPECT_EQ(end_kind(), EndKind::Failed);
  EXPECT_EQ(wait_for_end(),
            R"({"kind":"error","message":"internal: signaling error SessionNotFound: gone"})");
  EXPECT_EQ(logs_.count({"WARN", "session task failed", "signaling error SessionNotFound"}), 1u);
}

TEST_F(SessionTaskTest, AByeBeforeAnyOfferIsAnOrdinaryEnd) {
  start(wss_url());
  expect_line("RECV");
  command(R"(text {"type":"peer_ready","sessionId":"s-1","peer":"viewer"})");
  // An answer with no offer outstanding is logged and skipped; the bye after it still ends the
  // session normally.
  command(R"(text {"type":"answer","sessionId":"s-1","sdp":"v=0","from":"viewer"})");
  command(R"(text {"type":"bye","sessionId":"s-1","from":"viewer"})");
  EXPECT_EQ(end_kind(), EndKind::ViewerBye);
  EXPECT_EQ(wait_for_end(), R"({"kind":"idle"})");
  EXPECT_EQ(logs_.count({"WARN", "unexpected answer from gateway"}), 1u);
  EXPECT_EQ(logs_.count({"INFO", "viewer requested bye"}), 1u);
  EXPECT_EQ(logs_.count({"WARN", "input sink unavailable; viewer-side input ignored"}), 1u);
  EXPECT_TRUE(rt_.block_on(manager_.start(params(wss_url()))).ok());  // Idle again
  rt_.block_on(manager_.stop());
}

TEST_F(SessionTaskTest, ASocketClosedWithoutByeIsAFailure) {
  start(wss_url());
  expect_line("RECV");
  // Even the normal close code 1000 counts as a failure when no bye came before it.
  command("close 1000 done");
  EXPECT_EQ(end_kind(), EndKind::SignalingClosed);
  EXPECT_TRUE(wait_for_end().starts_with(R"({"kind":"error")"));
}

TEST_F(SessionTaskTest, MalformedFramesAreDroppedAndTheSessionGoesOn) {
  start(wss_url());
  expect_line("RECV");
  // Valid JSON without the offer's required fields; with the garbage below it makes the two
  // dropped frames.
  command("text {\"type\":\"offer\"}");
  command("text garbage");
  command(R"(text {"type":"quality-change","sessionId":"s-1","profile":"LOW"})");
  // A bye from the server is reported with the same end kind as one from the viewer.
  command(R"(text {"type":"bye","sessionId":"s-1","from":"server"})");
  EXPECT_EQ(end_kind(), EndKind::ViewerBye);
  EXPECT_EQ(wait_for_end(), R"({"kind":"idle"})");
  EXPECT_EQ(logs_.count({"WARN", "drop unrecognised signaling frame"}), 2u);
  EXPECT_EQ(
      logs_.count({"INFO", "quality-change received", "profile=LOW", "initiated_by=\"unknown\""}),
      1u);
}

TEST_F(SessionTaskTest, AStopRequestSendsByeAndEndsIdle) {
  start(wss_url());
  expect_line("RECV");
  // Returns once the session has ended, so last_end can be read without polling.
  rt_.block_on(manager_.stop());
  EXPECT_EQ(manager_.snapshot().last_end->kind(), EndKind::LocalStop);
  EXPECT_EQ(status_json(manager_.status()), R"({"kind":"idle"})");
  EXPECT_EQ(expect_line("RECV"), R"(RECV {"type":"bye","sessionId":"s-1","reason":"client_stop"})");
  EXPECT_EQ(logs_.count({"INFO", "stop requested", "session_id=\"s-1\""}), 1u);
}

TEST_F(SessionTaskTest, FailuresBeforeTheRoomIsJoined) {
  start("/relative/path");
  EXPECT_EQ(end_kind(), EndKind::Failed);
  EXPECT_TRUE(wait_for_end().starts_with(
      R"({"kind":"error","message":"internal: invalid signaling url: /relative/path ()"));
  // A failed session stays in Error, from which a start is refused; the stop brings it back to
  // Idle for the next case.
  rt_.block_on(manager_.stop());

  start("wss://127.0.0.1:" + std::to_string(quorin::testing::free_tcp_port()) + "/");
  EXPECT_TRUE(
      wait_for_end().starts_with(R"({"kind":"error","message":"internal: ws connect failed: )"));
  rt_.block_on(manager_.stop());

  // A stop ends a session that is still connecting, well before the bound.
  start("wss://127.0.0.1:" + std::to_string(stall_port_) + "/");
  // Gives the task time to get into its connection attempt, so that the stop interrupts it there.
  std::this_thread::sleep_for(200ms);
  const auto t0 = std::chrono::steady_clock::now();
  rt_.block_on(manager_.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(manager_.snapshot().last_end->kind(), EndKind::LocalStop);
  EXPECT_EQ(status_json(manager_.status()), R"({"kind":"idle"})");
}

}  // namespace
}  // namespace quorin::session
