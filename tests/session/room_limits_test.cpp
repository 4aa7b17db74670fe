// What a signaling room can make a session hold, through the real session task
// and socket: a flood of room messages stays within the records' limits and is
// freed when the session ends; a message longer than any real one ends the
// session; a cleartext signaling URL is refused unless development allows it.
#include <gtest/gtest.h>
#include <malloc.h>

#include <fstream>
#include <thread>

#include "session/session_task.hpp"
#include "session/session_waits.hpp"
#include "session/ws_peer.hpp"
#include "support/load_timeout.hpp"
#include "support/log_capture.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRecordingId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// AddressSanitizer's allocator keeps freed blocks in quarantine and their pages
// resident: there resident memory says nothing about what the session holds,
// and the records' own counters are the bound.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORIN_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(QUORIN_TEST_ASAN)
constexpr bool kResidentMemoryMeaningful = false;
#else
constexpr bool kResidentMemoryMeaningful = true;
#endif

// Resident memory of this process (the agent's session runs in it), after the
// allocator has handed back what is free: what is still held.
std::size_t resident_bytes() {
  ::malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::size_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

class RoomLimitsTest : public testing::WsPeerTest {
 protected:
  void SetUp() override {
    WsPeerTest::SetUp();
    unsetenv("DISPLAY");  // no desktop: the session runs without an input sink
    unsetenv("QUORIN_ALLOW_INSECURE_SIGNALING");
  }
  void TearDown() override {
    rt_.block_on(manager_.stop());
    unsetenv("QUORIN_ALLOW_INSECURE_SIGNALING");
    WsPeerTest::TearDown();
  }

  void start(std::string url) {
    SessionParams p;
    p.session_id = "s-1";
    p.signaling_url = std::move(url);
    p.connect_token = "ct";
    p.fps = 30;
    p.width = 1280;
    p.height = 720;
    p.bitrate_kbps = 2000;
    auto started = rt_.block_on(manager_.start(p));
    ASSERT_TRUE(started.ok()) << started.error().display();
  }

  // Waits until the status is no longer Connecting/Connected; its JSON.
  std::string wait_for_end() { return status_json(testing::wait_for_end(manager_)); }

  // Messages are handled in order: once this marker is handled, so is all before it.
  bool handled_so_far(std::chrono::seconds limit) {
    static int marker = 0;
    const std::string by = "marker-" + std::to_string(++marker);
    command(R"(text {"type":"quality-change","sessionId":"s-1","profile":"LOW","initiatedBy":")" +
            by + R"("})");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (logs_.count({"quality-change received", by}) == 1) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  const SessionHandles& handles() const { return manager_.handles(); }

  quorin::testing::LogCapture logs_;
  Runtime rt_;
  SessionManager manager_ = SessionManager::create(rt_.executor(), session_task);
};

// The probe's attack, kept under the message limit: about 1,400 room messages,
// 400 of them of 200 kB (80 MB in all), most naming something new.
TEST_F(RoomLimitsTest, ARoomFloodStaysWithinTheLimitsAndIsFreedWhenTheSessionEnds) {
  start(wss_url("/room"));
  EXPECT_EQ(expect_line("RECV"), R"(RECV {"type":"register_device","sessionId":"s-1"})");
  ASSERT_TRUE(handled_so_far(20s));
  const std::size_t before = resident_bytes();

  const std::string rec(kRecordingId);
  const std::string grant =
      R"(","participantId":"p","fenceToken":"f","fencingVersion":1,"sequenceNo":1,"ttlSeconds":60})";
  const std::vector<std::string> flood = {
      // One participant, many candidates.
      R"(repeat 100 100 {"type":"multi_stream_ice","roomId":"r","participantId":"one","candidate":{"candidate":"{i} {pad}"}})",
      // Many participants.
      R"(repeat 50 0 {"type":"multi_stream_offer","roomId":"r","participantId":"o{i}","sdp":"v=0"})",
      // Long texts: a replaced offer, answers until the byte limit, new participants.
      R"(repeat 50 200000 {"type":"multi_stream_offer","roomId":"r","participantId":"o1","sdp":"v=0 {pad}"})",
      R"(repeat 50 200000 {"type":"multi_stream_answer","roomId":"r","participantId":"o{i}","sdp":"v=0 {pad}"})",
      R"(repeat 200 200000 {"type":"multi_stream_ice","roomId":"r","participantId":"p{i}","candidate":{"candidate":"{pad}","sdpMid":"0","sdpMLineIndex":0}})",
      // Participant ids of 200 kB.
      R"(repeat 50 200000 {"type":"multi_stream_answer","roomId":"r","participantId":"{i}{pad}","sdp":"v=0"})",
      // Screen shares: long ids, then many short ones.
      R"(repeat 50 200000 {"type":"control_grant","screenShareId":"{i}{pad})" + grant,
      R"(repeat 100 0 {"type":"control_grant","screenShareId":"share-{i})" + grant,
      // Consent answers: long participant ids, then many short ones.
      R"(repeat 50 200000 {"type":"recording_consent_response","recordingId":")" + rec +
          R"(","participantId":"{i}{pad}","decision":"CONSENTED"})",
      R"(repeat 300 0 {"type":"recording_consent_response","recordingId":")" + rec +
          R"(","participantId":"c{i}","decision":"PENDING"})",
  };
  // An order of 200 long messages takes the peer as long as the session takes
  // to read them: seconds under the sanitizers on a loaded machine.
  for (const auto& order : flood) {
    command(order);
    ASSERT_EQ(expect_line("DONE repeat", quorin::testing::load_scaled(30s)), "DONE repeat")
        << order.substr(0, 40);
  }
  ASSERT_TRUE(handled_so_far(120s));
  ASSERT_TRUE(std::holds_alternative<status::Connected>(manager_.status()) ||
              std::holds_alternative<status::Connecting>(manager_.status()))
      << status_json(manager_.status());

  // Each record holds no more than its limits let in.
  const auto& h = handles();
  EXPECT_EQ(h.multi_streams->size(), kMaxMultiStreamParticipants);
  EXPECT_LE(h.multi_streams->stored_bytes(), kMaxMultiStreamBytes);
  EXPECT_GE(h.multi_streams->stored_bytes(), kMaxMultiStreamBytes - 200'100);
  auto one = h.multi_streams->entry("one");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->remote_candidates.size(), kMaxCandidatesPerParticipant);
  EXPECT_EQ(h.multi_streams->entry("o1")->remote_offer->size(), 200'004u);
  EXPECT_EQ(h.control_watermarks->size(), kMaxScreenShares);
  const auto tally = h.recording->consent_tally();
  EXPECT_EQ(tally.pending + tally.consented + tally.rejected, recording::kMaxConsentParticipants);
  EXPECT_EQ(tally.consented, 0u);  // the long ids never got in
  // Every drop said so.
  EXPECT_EQ(logs_.count({"WARN", "multi_stream_ice apply failed", "already 64 candidates"}),
            100u - kMaxCandidatesPerParticipant);
  EXPECT_EQ(logs_.count({"WARN", "multi_stream_ice apply failed", "already 32 participants"}),
            200u);
  EXPECT_EQ(logs_.count({"WARN", "multi_stream_offer apply failed", "already 32 participants"}),
            50u - (kMaxMultiStreamParticipants - 1));
  EXPECT_GE(logs_.count({"WARN", "multi_stream_answer apply failed", "would exceed 4194304"}), 1u);
  EXPECT_EQ(logs_.count({"WARN", "multi_stream_answer apply failed", "participant id over 256"}),
            50u);
  EXPECT_EQ(logs_.count({"WARN", "control_grant dropped: screen-share limit reached"}),
            50u + 100u - kMaxScreenShares);
  EXPECT_EQ(logs_.count({"WARN", "consent.record dropped: participant limit reached"}),
            50u + 300u - recording::kMaxConsentParticipants);
  logs_.clear();  // the captured lines hold the long ids too

  // The stated bound: what the session still holds after the flood is the
  // records' byte limit and some slack, not the flood (80 MB).
  const std::size_t after = resident_bytes();
  const std::size_t grown = after > before ? after - before : 0;
  std::printf(
      "room flood: resident %zu MiB before, %zu MiB after (multi-stream records %zu bytes)\n",
      before >> 20, after >> 20, h.multi_streams->stored_bytes());
  if (kResidentMemoryMeaningful) {
    EXPECT_LT(grown, kMaxMultiStreamBytes + (24u << 20));
  } else {
    std::printf("room flood: resident memory not checked under AddressSanitizer\n");
  }

  // The end of the session frees it all.
  command(R"(text {"type":"bye","sessionId":"s-1","from":"viewer"})");
  EXPECT_EQ(wait_for_end(), R"({"kind":"idle"})");
  EXPECT_EQ(h.multi_streams->size(), 0u);
  EXPECT_EQ(h.multi_streams->stored_bytes(), 0u);
  EXPECT_EQ(h.control_watermarks->size(), 0u);
  const auto cleared = h.recording->consent_tally();
  EXPECT_EQ(cleared.pending + cleared.consented + cleared.rejected, 0u);
  EXPECT_FALSE(cleared.recording_id.has_value());
  const std::size_t ended = resident_bytes();
  std::printf("room flood: resident %zu MiB after the session ended\n", ended >> 20);
  if (kResidentMemoryMeaningful) {
    EXPECT_LT(ended > before ? ended - before : 0, std::size_t{16} << 20);
  }

  // The next session starts from empty records and may fill them again.
  start(wss_url("/room"));
  EXPECT_EQ(expect_line("RECV"), R"(RECV {"type":"register_device","sessionId":"s-1"})");
  command(
      R"(text {"type":"control_grant","screenShareId":"share-0","participantId":"p","fenceToken":"f","fencingVersion":1,"sequenceNo":1,"ttlSeconds":60})");
  ASSERT_TRUE(handled_so_far(20s));
  EXPECT_EQ(h.control_watermarks->watermark("share-0"), std::optional<std::uint64_t>(1));
}

// A message longer than any real one cannot be skipped: the connection fails
// with 1009 and the session ends as an error, each step logged.
TEST_F(RoomLimitsTest, AMessageOverTheLimitEndsTheSessionAsAnError) {
  start(wss_url("/room"));
  EXPECT_EQ(expect_line("RECV"), R"(RECV {"type":"register_device","sessionId":"s-1"})");
  command(
      R"(repeat 1 1048576 {"type":"multi_stream_offer","roomId":"r","participantId":"p","sdp":"v=0 {pad}"})");
  const auto end = testing::wait_for_end_kind(manager_);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind(), EndKind::SignalingClosed);
  EXPECT_EQ(logs_.count({"WARN", "signaling read error",
                         "a message over the 262144-byte limit; connection closed with 1009"}),
            1u);
  EXPECT_EQ(logs_.count({"WARN", "session task failed", "signaling closed unexpectedly"}), 1u);
  EXPECT_EQ(handles().multi_streams->size(), 0u);
  EXPECT_EQ(expect_line("GONE"), "GONE");
}

// The backend's URL for the room decides whether the token travels in clear.
TEST_F(RoomLimitsTest, AWsSignalingUrlFailsTheSessionStartUnlessDevelopmentAllowsIt) {
  start(ws_url("/room"));
  EXPECT_EQ(wait_for_end(),
            R"({"kind":"error","message":"internal: ws connect failed: insecure signaling URL )"
            R"(refused: scheme `ws` sends the connect token and the SDP in clear text; the )"
            R"(signaling URL must be wss (set QUORIN_ALLOW_INSECURE_SIGNALING=1 to allow ws in )"
            R"x(development)"})x");
  EXPECT_EQ(logs_.count({"WARN", "session task failed", "insecure signaling URL refused"}), 1u);
  rt_.block_on(manager_.stop());

  setenv("QUORIN_ALLOW_INSECURE_SIGNALING", "1", 1);
  start(ws_url("/room"));
  EXPECT_EQ(expect_line("CONNECT"), "CONNECT /room?resumeToken=ct&role=device&sessionId=s-1");
  EXPECT_EQ(expect_line("RECV"), R"(RECV {"type":"register_device","sessionId":"s-1"})");
}

}  // namespace
}  // namespace quorin::session
