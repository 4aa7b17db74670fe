// The consent record as the record_consent command reads it, and the tracker's
// rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/parser.hpp"
#include "recording/consent_tracker.hpp"
#include "recording/recording_state.hpp"
#include "support/log_capture.hpp"

namespace quorin::recording {
namespace {

constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const Uuid kA = *Uuid::parse(kId);
const Uuid kB = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// Turns an outcome into one comparable string: "ok", or the error text. The "parse: " prefix keeps
// a malformed test input from passing as a rejection by the reader.
std::string read_error(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "parse: " + value.error().display();
  auto r = read_consent_response(*value);
  return r.ok() ? "ok" : r.error().display();
}

// Covers both accepted shapes, an object with named members and an array in field order. The text
// version may be absent or null in the object and left out of the array, so three elements pass
// while two or five fail. Member names are case-sensitive: `recordingid` does not count as the id,
// and the error reports the missing field rather than the stray one.
TEST(ConsentResponseRead, CommandArgumentRules) {
  // The id with its JSON quotes, ready to be spliced in as a member value or an array element.
  const std::string id = "\"" + std::string(kId) + "\"";
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"recordingId":)" + id + R"(,"participantId":"p","decision":"CONSENTED"})", "ok"},
      {R"({"recordingId":)" + id +
           R"(,"participantId":"p","decision":"CONSENTED","textVersion":null})",
       "ok"},
      {R"({"recordingId":)" + id + R"(,"participantId":"p","decision":"consented"})",
       "unknown variant `consented`, expected one of `PENDING`, `CONSENTED`, `REJECTED`"},
      {R"({"recordingId":)" + id + R"(,"participantId":"p","decision":{"REJECTED":null}})", "ok"},
      {R"({"recordingId":)" + id + R"(,"participantId":"p","decision":{"REJECTED":true}})",
       "invalid type: boolean `true`, expected unit"},
      // Unlike the signaling message, the command accepts only null in the single-key form.
      {R"({"recordingId":)" + id + R"(,"participantId":"p","decision":{"REJECTED":{}}})",
       "invalid type: map, expected unit"},
      {R"({"recordingId":)" + id + R"(,"participantId":"p","decision":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"recordingId":)" + id + R"(,"participantId":"p","decision":5})",
       "invalid type: integer `5`, expected string or map"},
      {R"({"recordingId":null,"participantId":"p","decision":"PENDING"})",
       "invalid type: null, expected a formatted UUID string"},
      {R"({"recordingid":)" + id + R"(,"participantId":"p","decision":"PENDING"})",
       "missing field `recordingId`"},
      // Members are visited in key order: the bad decision is met before the
      // missing recording id is noticed.
      {R"({"participantId":"p","decision":"nope"})",
       "unknown variant `nope`, expected one of `PENDING`, `CONSENTED`, `REJECTED`"},
      {R"({"recordingId":)" + id + R"(,"participantId":5,"decision":"PENDING"})",
       "invalid type: integer `5`, expected a string"},
      {R"({"recordingId":)" + id + R"(,"participantId":"p","decision":"PENDING","textVersion":1})",
       "invalid type: integer `1`, expected a string"},
      {"[" + id + R"(,"p","PENDING"])", "ok"},
      {"[" + id + R"(,"p"])", "invalid length 2, expected struct ConsentResponse with 4 elements"},
      {"[" + id + R"(,"p","PENDING","v",5])", "invalid length 5, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct ConsentResponse"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.text), c.expected) << c.text;
  }
}

// Upper case, braces, the URN prefix and a form without hyphens are read as the same id; writing
// it gives lower case with hyphens, which is how `kId` is spelled.
TEST(ConsentResponseRead, UuidFormsAreWrittenBackInCanonicalForm) {
  for (const std::string form :
       {"67E55044-10B1-426F-9247-BB680E5FE0C8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0c8"}) {
    auto value = json::parse(R"({"recordingId":")" + form +
                             R"(","participantId":"p","decision":"PENDING"})");
    ASSERT_TRUE(value.ok());
    auto r = read_consent_response(*value);
    ASSERT_TRUE(r.ok()) << form << ": " << r.error().display();
    EXPECT_EQ(r->recording_id.to_string(), kId);
  }
}

// An empty map is not decided, although no one in it is pending. A rejection counts as a decision
// just like a consent, one pending entry is enough to hold back the result, and an empty
// participant id is treated like another key.
TEST(ConsentTracker, AllDecided) {
  using D = ConsentDecision;
  struct Case {
    ConsentTracker::DecisionMap map;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{"a", D::Pending}}, false},
      {{{"a", D::Consented}, {"b", D::Pending}, {"c", D::Consented}}, false},
      {{{"a", D::Consented}, {"b", D::Rejected}}, true},
      {{{"", D::Rejected}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConsentTracker::all_decided(c.map), c.expected) << c.map.size();
  }
}

TEST(ConsentTracker, AdoptsTheFirstIdAndDropsOtherRecordings) {
  ConsentTracker t;
  t.record({kA, "p1", ConsentDecision::Pending, std::nullopt});
  EXPECT_EQ(t.recording_id(), kA);
  t.record({kB, "p2", ConsentDecision::Consented, std::nullopt});  // another recording: dropped
  t.record({kA, "p1", ConsentDecision::Rejected, "v1"});           // replaces p1's decision
  t.record({kA, "p3", ConsentDecision::Consented, std::nullopt});
  // Of four responses two entries remain: p1, whose rejection replaced its pending state, and p3.
  // Had p2 been kept, `consented` would be 2.
  const auto tally = t.tally();
  EXPECT_EQ(tally.recording_id, kA);
  EXPECT_EQ(tally.pending, 0u);
  EXPECT_EQ(tally.consented, 1u);
  EXPECT_EQ(tally.rejected, 1u);
  EXPECT_TRUE(t.all_decided());

  // Clearing drops the decisions but keeps the tracker tied to its recording; a reset also
  // releases the id, so that another recording can be adopted.
  t.clear();
  EXPECT_EQ(t.recording_id(), kA);
  EXPECT_TRUE(t.decisions().empty());
  t.reset();
  EXPECT_FALSE(t.recording_id().has_value());
}

// Two limits are tested at their edges: the byte length of a participant id and the number of
// participants. Both drops log the same message, so the logged id length tells them apart.
TEST(ConsentTracker, NewParticipantsOverTheLimitsAreDroppedWithAWarning) {
  quorin::testing::LogCapture logs;
  ConsentTracker tracker;
  const Uuid id = kA;
  tracker.record({id, std::string(kMaxConsentParticipantIdBytes + 1, 'p'),
                  ConsentDecision::Consented, std::nullopt});
  EXPECT_TRUE(tracker.decisions().empty());
  // A dropped response must not adopt its recording id either, or an invalid first response would
  // bind the tracker.
  EXPECT_FALSE(tracker.recording_id().has_value());
  // An id of exactly the maximum length is accepted and takes the first place.
  tracker.record({id, std::string(kMaxConsentParticipantIdBytes, 'p'), ConsentDecision::Consented,
                  std::nullopt});
  // Starting at 1 accounts for the long id above, so the map ends up exactly full and "late" is
  // one too many.
  for (std::size_t i = 1; i < kMaxConsentParticipants; ++i) {
    tracker.record({id, "p" + std::to_string(i), ConsentDecision::Pending, std::nullopt});
  }
  tracker.record({id, "late", ConsentDecision::Rejected, std::nullopt});
  EXPECT_EQ(tracker.decisions().size(), kMaxConsentParticipants);
  EXPECT_FALSE(tracker.decisions().contains("late"));
  // A known participant still changes its mind.
  tracker.record({id, "p1", ConsentDecision::Rejected, std::nullopt});
  EXPECT_EQ(tracker.decisions().at("p1"), ConsentDecision::Rejected);
  // The id that was one byte too long: 257 bytes against a limit of 256. The other warning carries
  // the 4 bytes of "late"; the change to p1 logs neither.
  EXPECT_EQ(logs.count({"WARN", "consent.record dropped: participant limit reached",
                        "participant_id_bytes=257"}),
            1u);
  EXPECT_EQ(logs.count({"WARN", "consent.record dropped: participant limit reached",
                        "participant_id_bytes=4"}),
            1u);
  tracker.reset();
  EXPECT_TRUE(tracker.decisions().empty());
}

// Follows consent through the manager, where `record_consent` returns whether everyone recorded so
// far has decided. Responses are accepted before a recording starts, and the sole participant
// going from pending to consented turns the answer from false to true.
TEST(ConsentInManager, StartBeginsAFreshTallyAndReportsAllDecided) {
  RecordingManager m;
  EXPECT_FALSE(m.record_consent({kA, "p1", ConsentDecision::Pending, std::nullopt}));
  EXPECT_TRUE(m.record_consent({kA, "p1", ConsentDecision::Consented, std::nullopt}));

  // A new recording adopts its id and forgets the previous decisions.
  ASSERT_TRUE(m.start({kB, "s", 10000, "", "", ""}).ok());
  auto tally = m.consent_tally();
  EXPECT_EQ(tally.recording_id, kB);
  // The sum is zero only if all three counts are, so the consent given under the earlier id has
  // not carried over.
  EXPECT_EQ(tally.pending + tally.consented + tally.rejected, 0u);
  // A dropped response still answers the check over the unchanged decisions.
  EXPECT_FALSE(m.record_consent({kA, "p1", ConsentDecision::Consented, std::nullopt}));

  // Stop and finalize leave the decisions readable; a reset clears id and decisions.
  EXPECT_TRUE(m.record_consent({kB, "p1", ConsentDecision::Rejected, std::nullopt}));
  // The recording has to be stopped before it is finalized; the rejection is read after both steps
  // to show that neither touches the tally.
  ASSERT_TRUE(m.stop(kB).ok());
  ASSERT_TRUE(m.finalize(kB).ok());
  EXPECT_EQ(m.consent_tally().rejected, 1u);
  m.reset_consent();
  EXPECT_FALSE(m.consent_tally().recording_id.has_value());
  EXPECT_EQ(m.consent_tally().rejected, 0u);
}

}  // namespace
}  // namespace quorin::recording
