// The recording commands' bodies and answers, through the shared handle.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json/parser.hpp"
#include "recording/recording_commands.hpp"

namespace quorin::recording {
namespace {

// The id is written in the lower-case hyphenated form because it serves both as input to
// Uuid::parse and as the text expected back in the answers.
constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const Uuid kA = *Uuid::parse(kId);
const Uuid kB = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// Folds both outcomes into one string for a single comparison. The "error: " prefix keeps a
// refusal from passing for an answer.
std::string answer(const Result<std::string, std::string>& r) {
  return r.ok() ? *r : "error: " + r.error();
}

// Works in two stages: the text becomes a JSON value, then read_start_params checks its members.
// The "parse: " prefix marks a failure of the first stage, so a malformed case can't be taken for
// a refusal by the reader.
std::string start_params_error(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "parse: " + value.error().display();
  auto r = read_start_params(*value);
  return r.ok() ? "ok" : r.error().display();
}

TEST(StartParamsRead, EverySixMembersRequired) {
  const std::string id = "\"" + std::string(kId) + "\"";
  struct Case {
    std::string text;
    std::string expected;
  };
  // An array is read by position and its length is checked: five and seven elements are refused
  // with different texts. 30000.0 counts as floating point although its value is whole, and null
  // doesn't stand in for a string.
  const std::vector<Case> cases = {
      {R"({"recordingId":)" + id +
           R"(,"sessionId":"s","segmentMs":30000,"segmentUrlEndpoint":"a","segmentAckEndpoint":"b","finalizeEndpoint":"c"})",
       "ok"},
      {R"({"recordingId":)" + id + R"(,"sessionId":"s","segmentMs":30000})",
       "missing field `segmentUrlEndpoint`"},
      {R"({"recordingId":)" + id +
           R"(,"sessionId":"s","segmentMs":30000.0,"segmentUrlEndpoint":"a","segmentAckEndpoint":"b","finalizeEndpoint":"c"})",
       "invalid type: floating point `30000.0`, expected u32"},
      {R"({"recordingId":)" + id +
           R"(,"sessionId":"s","segmentMs":-5,"segmentUrlEndpoint":"a","segmentAckEndpoint":"b","finalizeEndpoint":"c"})",
       "invalid value: integer `-5`, expected u32"},
      {R"({"recordingId":)" + id +
           R"(,"sessionId":null,"segmentMs":1,"segmentUrlEndpoint":"a","segmentAckEndpoint":"b","finalizeEndpoint":"c"})",
       "invalid type: null, expected a string"},
      {"[" + id + R"(,"s",30000,"a","b"])",
       "invalid length 5, expected struct StartParams with 6 elements"},
      {"[" + id + R"(,"s",30000,"a","b","c","d"])",
       "invalid length 7, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct StartParams"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_params_error(c.text), c.expected) << c.text;
  }
}

TEST(RecordingCommands, StartAnswersTheStateOrTheRefusal) {
  auto rec = std::make_shared<RecordingManager>();
  EXPECT_EQ(get_recording_state(rec), R"({"kind":"idle"})");
  // 4999 is one below the band. The refusal leaves the manager idle, so the next call, at the
  // lower bound 5000, succeeds on the same object.
  EXPECT_EQ(answer(start_recording(rec, {kA, "s", 4999, "", "", ""})),
            "error: segment_ms 4999 outside accepted band [5000,120000]");
  EXPECT_EQ(answer(start_recording(rec, {kA, "s", 5000, "", "", ""})),
            R"({"kind":"starting","recording_id":")" + std::string(kId) + "\"}");
  // 120000 lies on the upper bound, so this refusal comes from the state, which still holds kA's
  // start.
  EXPECT_EQ(answer(start_recording(rec, {kB, "s", 120000, "", "", ""})),
            "error: recording.start rejected: cannot transition from Starting to Starting");
  rec->mark_failed(kA, "gone");
  EXPECT_EQ(answer(start_recording(rec, {kB, "s", 120000, "", "", ""})),
            R"({"kind":"starting","recording_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"})");
}

// stop_recording runs stop and then finalize, and answers with the first of the two that refuses.
// From Idle, stop accepts, so the text names finalize.
TEST(RecordingCommands, StopAnswersTheSummaryOrTheFirstRefusal) {
  auto rec = std::make_shared<RecordingManager>();
  EXPECT_EQ(answer(stop_recording(rec, kA)),
            "error: finalize(" + std::string(kId) + ") rejected from Idle");

  ASSERT_TRUE(rec->start({kB, "s", 10000, "", "", ""}).ok());
  // A wrong id is refused by stop itself in this state, and kB's recording stays as it was.
  EXPECT_EQ(answer(stop_recording(rec, kA)),
            "error: stop(" + std::string(kId) + ") rejected from Starting");
  EXPECT_EQ(get_recording_state(rec),
            R"({"kind":"starting","recording_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"})");

  EXPECT_EQ(
      answer(stop_recording(rec, kB)),
      R"({"recordingId":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","totalBytes":0,"durationMs":0,"segmentCount":0})");
  EXPECT_EQ(get_recording_state(rec), R"({"kind":"idle"})");

  // The counters pass from Active through Stopping into the summary: 5 becomes segmentCount and
  // 4096 becomes totalBytes.
  rec->replace_state_for_tests(state::Active{kA, 5, 4096});
  EXPECT_EQ(answer(stop_recording(rec, kA)),
            R"({"recordingId":")" + std::string(kId) +
                R"(","totalBytes":4096,"durationMs":0,"segmentCount":5})");

  // A refused finalize keeps the stop's change.
  rec->replace_state_for_tests(state::Stopping{kB, 1, 1});
  // While stopping, stop accepts an id other than the held one, so the mismatch between kA and kB
  // surfaces only in finalize.
  EXPECT_EQ(answer(stop_recording(rec, kA)),
            "error: finalize(" + std::string(kId) + ") rejected from Stopping");
}

TEST(RecordingCommands, RecordConsentAnswersTheTally) {
  auto rec = std::make_shared<RecordingManager>();
  EXPECT_EQ(
      record_consent(rec, {kA, "p1", ConsentDecision::Pending, std::nullopt}),
      R"({"recordingId":")" + std::string(kId) + R"(","pending":1,"consented":0,"rejected":0})");
  // p1's second answer replaces the first instead of adding to it, so pending drops from 1 to 0 as
  // consented rises to 1.
  EXPECT_EQ(
      record_consent(rec, {kA, "p1", ConsentDecision::Consented, std::nullopt}),
      R"({"recordingId":")" + std::string(kId) + R"(","pending":0,"consented":1,"rejected":0})");
  // Another recording's response is no failure: the tally is unchanged.
  EXPECT_EQ(
      record_consent(rec, {kB, "p2", ConsentDecision::Rejected, std::nullopt}),
      R"({"recordingId":")" + std::string(kId) + R"(","pending":0,"consented":1,"rejected":0})");
  // Resetting clears the recording id along with the counts, which is why recordingId becomes
  // null.
  rec->reset_consent();
  EXPECT_EQ(consent_tally_json(rec->consent_tally()),
            R"({"recordingId":null,"pending":0,"consented":0,"rejected":0})");
}

TEST(RecordingCommands, SummaryAnswerKeepsItsKeyOrder) {
  RecordingSummary summary;
  summary.recording_id = *Uuid::parse(kId);
  summary.total_bytes = 12;
  summary.segment_count = 3;
  // The whole text is compared, so a changed key order fails even where the JSON means the same.
  // duration_ms is left unset above and has to come out as 0.
  EXPECT_EQ(recording_summary_json(summary),
            R"({"recordingId":")" + std::string(kId) +
                R"(","totalBytes":12,"durationMs":0,"segmentCount":3})");
}

TEST(RecordingCommands, RecordingIdArgument) {
  // Braces and upper case are accepted on input, and to_string gives back the bare lower-case
  // form.
  auto upper = read_recording_id(json::Value("{67E55044-10B1-426F-9247-BB680E5FE0C8}"));
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->to_string(), kId);
  auto number = read_recording_id(json::Value(5));
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(number.error().display(),
            "invalid type: integer `5`, expected a formatted UUID string");
}

}  // namespace
}  // namespace quorin::recording
