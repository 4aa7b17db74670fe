// The run loop's handlers of the room, control, multi-stream and recording
// messages, driven with decoded frames.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "session/room_messages.hpp"
#include "support/log_capture.hpp"

namespace quorin::session {
namespace {

// Two ids that differ, for tests in which a second message must name another recording than the
// one already started with kRec.
constexpr std::string_view kRec = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr std::string_view kOther = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Each test gets a fresh fixture, so the records and the captured log start empty. A test passes
// JSON frames to handle() and then checks three things: the return value, the records held by ctx,
// and the log lines. No socket, session task or run loop takes part.
class RoomMessages : public ::testing::Test {
 protected:
  // The initializers are positional and must keep the order of the context's members. The tests
  // read their results back through these same shared records, so a handler that wrote elsewhere
  // would fail them.
  RoomMessageContext ctx{std::make_shared<ControlGrants>(), std::make_shared<ControlWatermarks>(),
                         std::make_shared<MultiStreamRegistry>(),
                         std::make_shared<recording::RecordingManager>()};
  // Counts run from the start of the test or the last clear(), so an expected number covers all
  // frames handled since then, not just the latest.
  quorin::testing::LogCapture logs;

  // Decodes the frame and gives the message to the handler. True means the handler took the
  // message, even if it then refused to apply it; false means it is left to the run loop. A frame
  // that does not decode also returns false, but has already failed the test.
  bool handle(std::string_view frame) {
    auto decoded = SignalingInbound::decode(frame);
    EXPECT_TRUE(decoded.ok()) << frame << ": " << (decoded.ok() ? "" : decoded.error().display());
    // EXPECT_TRUE records a failure without leaving the function, so this return keeps the next
    // line from dereferencing a result that holds no message.
    if (!decoded) return false;
    return handle_room_message(ctx, decoded->message);
  }
  // Only the share and the sequence number vary. The share is pasted in without JSON escaping, so
  // pass plain names. The fixed fencingVersion 1 and ttlSeconds 30 are matched in a log check
  // below; change both together.
  static std::string grant(std::string_view share, std::uint64_t seq) {
    return R"({"type":"control_grant","screenShareId":")" + std::string(share) +
           R"(","participantId":"p","fenceToken":"f","fencingVersion":1,"sequenceNo":)" +
           std::to_string(seq) + R"(,"ttlSeconds":30})";
  }
  // Comparing the whole JSON text checks the state's kind, recording id and reason in one go.
  std::string recording_state() const {
    return recording::recording_state_json(ctx.recording->state());
  }
};

TEST_F(RoomMessages, SessionMessagesAreLeftToTheRunLoop) {
  for (std::string_view frame : {R"({"type":"peer_ready","sessionId":"s","peer":"viewer"})",
                                 R"({"type":"offer","sessionId":"s","sdp":"v=0","from":"viewer"})",
                                 R"({"type":"bye","sessionId":"s","from":"viewer"})",
                                 R"({"type":"error","code":"INTERNAL","message":"m"})"}) {
    EXPECT_FALSE(handle(frame)) << frame;
  }
  // The refusal is silent too: a line logged here would mean the handler had touched a message
  // that is not its own.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(RoomMessages, RoomAndRequestMessagesOnlyLog) {
  EXPECT_TRUE(handle(R"({"type":"room_joined","roomId":"r","participantId":"p"})"));
  EXPECT_TRUE(handle(R"({"type":"room_participant_left","roomId":"r","participantId":"p"})"));
  EXPECT_TRUE(handle(
      R"({"type":"screen_share_start","roomId":"r","screenShareId":"ss","participantId":"p"})"));
  EXPECT_TRUE(
      handle(R"({"type":"control_request","screenShareId":"ss","requesterParticipantId":"q"})"));
  EXPECT_EQ(logs.count({"INFO", "joined meeting room", R"(room_id="r")", R"(participant_id="p")"}),
            1u);
  EXPECT_EQ(logs.count({"participant left room"}), 1u);
  EXPECT_EQ(logs.count({"screen share started", R"(screen_share_id="ss")"}), 1u);
  EXPECT_EQ(logs.count({"control requested", R"(requester_participant_id="q")"}), 1u);
  // Both screen_share_start and control_request named "ss", yet neither creates a watermark; in
  // these tests only a grant does.
  EXPECT_FALSE(ctx.control_watermarks->watermark("ss").has_value());
  EXPECT_EQ(ctx.multi_streams->size(), 0u);
  EXPECT_EQ(recording_state(), R"({"kind":"idle"})");
}

TEST_F(RoomMessages, GrantsAdvanceAndRevokesForget) {
  struct Step {
    std::string frame;
    std::optional<std::uint64_t> watermark;  // of "ss" afterwards
  };
  // A grant must exceed the share's watermark: the second 5 does not, so it is refused and 5
  // stays. Revoke and screen-share stop both erase the watermark, which is why 5 is accepted again
  // after the first and even the lower 1 after the second.
  const std::vector<Step> steps = {
      {grant("ss", 5), 5},
      {grant("ss", 5), 5},  // stale
      {grant("other", 1), 5},
      {R"({"type":"control_revoke","screenShareId":"ss","reason":"r"})", std::nullopt},
      {grant("ss", 5), 5},
      {R"({"type":"screen_share_stop","roomId":"r","screenShareId":"ss","reason":"ended"})",
       std::nullopt},
      {grant("ss", 1), 1},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_TRUE(handle(steps[i].frame));
    EXPECT_EQ(ctx.control_watermarks->watermark("ss"), steps[i].watermark) << "step " << i;
  }
  // Watermarks are kept per share: forgetting "ss" twice left this one alone.
  EXPECT_EQ(ctx.control_watermarks->watermark("other"), std::optional<std::uint64_t>(1));
  // Accepted are "ss" 5, "other" 1, "ss" 5 after the revoke and "ss" 1 after the stop.
  EXPECT_EQ(logs.count({"DEBUG", "control_grant accepted (watermark advanced)"}), 4u);
  EXPECT_EQ(logs.count({"WARN", "control_grant rejected: stale sequence_no", "sequence_no=5"}), 1u);
  // Five, not four: the stale grant is logged as received as well as rejected.
  EXPECT_EQ(logs.count({"INFO", "control grant received", "fencing_version=1", "ttl_seconds=30"}),
            5u);
  EXPECT_EQ(logs.count({"control revoked", R"(reason="r")"}), 1u);
  EXPECT_EQ(logs.count({"screen share stopped", R"(reason="ended")"}), 1u);
}

TEST_F(RoomMessages, MultiStreamMessagesFillTheRegistry) {
  EXPECT_TRUE(handle(R"({"type":"multi_stream_offer","roomId":"r","participantId":"p","sdp":""})"));
  EXPECT_EQ(logs.count({"WARN", "multi_stream_offer apply failed",
                        "error=internal: apply_remote_offer for p: empty SDP"}),
            1u);
  // A refused first offer must not leave an empty entry behind for the participant.
  EXPECT_EQ(ctx.multi_streams->size(), 0u);
  EXPECT_TRUE(
      handle(R"({"type":"multi_stream_offer","roomId":"r","participantId":"p","sdp":"o"})"));
  EXPECT_TRUE(
      handle(R"({"type":"multi_stream_answer","roomId":"r","participantId":"p","sdp":"a"})"));
  EXPECT_TRUE(
      handle(R"({"type":"multi_stream_answer","roomId":"r","participantId":"p","sdp":""})"));
  EXPECT_TRUE(handle(
      R"({"type":"multi_stream_ice","roomId":"r","participantId":"p","candidate":{"candidate":"c"}})"));
  auto entry = ctx.multi_streams->entry("p");
  // Ends the test here if there is no entry, since the lines below dereference it.
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->remote_offer, std::optional<std::string>("o"));
  EXPECT_EQ(entry->remote_answer, std::optional<std::string>("a"));  // the empty one was refused
  EXPECT_EQ(entry->remote_candidates.size(), 1u);
  EXPECT_EQ(logs.count({"multi_stream_answer apply failed"}), 1u);
  EXPECT_EQ(logs.count({"DEBUG", "multi_stream_ice received", R"(room_id="r")"}), 1u);
}

TEST_F(RoomMessages, RecordingStartAndStop) {
  const std::string start =
      R"({"type":"recording_start","recordingId":")" + std::string(kRec) + R"(","sessionId":"s"})";
  // The frame has no segmentMs, so the 30000 expected in the log is the default.
  EXPECT_TRUE(handle(start));
  EXPECT_EQ(recording_state(),
            R"({"kind":"starting","recording_id":")" + std::string(kRec) + "\"}");
  EXPECT_EQ(logs.count({"recording.start signaling", "segment_ms=30000"}), 1u);
  EXPECT_EQ(logs.count({"recording.start accepted"}), 1u);

  EXPECT_TRUE(handle(R"({"type":"recording_stop","recordingId":")" + std::string(kRec) +
                     R"(","reason":"user"})"));
  EXPECT_EQ(recording_state(), R"({"kind":"idle"})");
  EXPECT_EQ(logs.count({"recording.stop signaling", R"(reason="user")"}), 1u);

  // Nothing recording: the stop succeeds, the finalize is deferred at debug.
  EXPECT_TRUE(handle(R"({"type":"recording_stop","recordingId":")" + std::string(kRec) + "\"}"));
  EXPECT_EQ(logs.count({"DEBUG", "recording.finalize deferred (segmenter not drained)",
                        "reason=\"finalize(" + std::string(kRec) + ") rejected from Idle\""}),
            1u);
  // Counts over both stops, the one from Starting and the one from Idle.
  EXPECT_EQ(logs.count({"recording.stop rejected"}), 0u);
  EXPECT_EQ(recording_state(), R"({"kind":"idle"})");
}

TEST_F(RoomMessages, RefusedStartsLeaveTheRecordingFailed) {
  // 1000 is below the lower bound of 5000. The message still counts as handled, and the refusal
  // shows in the state, which keeps the id and the reason.
  EXPECT_TRUE(handle(R"({"type":"recording_start","recordingId":")" + std::string(kRec) +
                     R"(","sessionId":"s","segmentMs":1000})"));
  EXPECT_EQ(recording_state(),
            R"({"kind":"failed","recording_id":")" + std::string(kRec) +
                R"(","reason":"segment_ms 1000 outside accepted band [5000,120000]"})");
  EXPECT_EQ(logs.count({"WARN", "recording.start rejected"}), 1u);

  // A start while another recording is starting replaces it with Failed.
  EXPECT_TRUE(handle(R"({"type":"recording_start","recordingId":")" + std::string(kRec) +
                     R"(","sessionId":"s"})"));
  // The expected reason says "from Starting", which shows that the start before it was accepted
  // although the state was Failed. The new Failed state carries the refused id, kOther, and kRec's
  // start is lost.
  EXPECT_TRUE(handle(R"({"type":"recording_start","recordingId":")" + std::string(kOther) +
                     R"(","sessionId":"s"})"));
  EXPECT_EQ(
      recording_state(),
      R"({"kind":"failed","recording_id":")" + std::string(kOther) +
          R"(","reason":"recording.start rejected: cannot transition from Starting to Starting"})");
}

TEST_F(RoomMessages, StopWithAnotherIdIsRejectedThenFinalizeIsDeferred) {
  ASSERT_TRUE(handle(R"({"type":"recording_start","recordingId":")" + std::string(kRec) +
                     R"(","sessionId":"s"})"));
  // A rejected stop does not end the handling: finalize is still tried and deferred, so both log
  // lines appear while kRec stays in Starting.
  EXPECT_TRUE(handle(R"({"type":"recording_stop","recordingId":")" + std::string(kOther) + "\"}"));
  EXPECT_EQ(logs.count({"WARN", "recording.stop rejected",
                        "reason=\"stop(" + std::string(kOther) + ") rejected from Starting\""}),
            1u);
  EXPECT_EQ(logs.count({"recording.finalize deferred (segmenter not drained)"}), 1u);
  EXPECT_EQ(recording_state(),
            R"({"kind":"starting","recording_id":")" + std::string(kRec) + "\"}");
}

TEST_F(RoomMessages, ConsentAndCancellation) {
  const std::string rec(kRec);
  ASSERT_TRUE(
      handle(R"({"type":"recording_start","recordingId":")" + rec + R"(","sessionId":"s"})"));
  EXPECT_TRUE(handle(R"({"type":"recording_consent_response","recordingId":")" + rec +
                     R"(","participantId":"a","decision":"PENDING"})"));
  // A PENDING answer is recorded but does not count as a decision.
  EXPECT_EQ(logs.count({"recording.consent: all decisions in"}), 0u);
  // The same participant answers again. The new decision replaces the pending one, so nobody is
  // left undecided.
  EXPECT_TRUE(handle(R"({"type":"recording_consent_response","recordingId":")" + rec +
                     R"(","participantId":"a","decision":"CONSENTED"})"));
  EXPECT_EQ(logs.count({"INFO", "recording.consent", "decision=CONSENTED"}), 1u);
  EXPECT_EQ(logs.count({"DEBUG", "recording.consent: all decisions in"}), 1u);

  logs.clear();
  EXPECT_TRUE(
      handle(R"({"type":"recording_cancelled","recordingId":")" + rec + R"(","reason":"x"})"));
  EXPECT_EQ(recording_state(), R"({"kind":"idle"})");
  // Cancelling resets the consent tally along with the state, so old answers cannot count towards
  // a later recording.
  const auto tally = ctx.recording->consent_tally();
  EXPECT_FALSE(tally.recording_id.has_value());
  EXPECT_EQ(tally.consented, 0u);
  EXPECT_EQ(logs.count({"recording.cancelled signaling", R"(reason="x")"}), 1u);

  // Cancelling with nothing recording: the refusals are dropped without a log.
  logs.clear();
  EXPECT_TRUE(handle(R"({"type":"recording_cancelled","recordingId":")" + rec + "\"}"));
  // The single line is the notice of the cancel itself; a logged refusal would make it two.
  EXPECT_EQ(logs.lines().size(), 1u);
}

}  // namespace
}  // namespace quorin::session
