// The recording state machine: every transition and refusal, and the JSON the
// page sees.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "recording/recording_state.hpp"

namespace quorin::recording {
namespace {

const Uuid kA = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kB = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// The default of 10000 ms lies inside the accepted band, so a start built from it can be refused
// only for the state.
StartParams params(const Uuid& id, std::uint32_t segment_ms = 10000) {
  return StartParams{id, "sess", segment_ms, "/seg", "/ack", "/fin"};
}

// The states a test can put the manager in, by name.
RecordingState make(std::string_view name, const Uuid& id) {
  // An unknown name falls through to Failed. Active and Stopping carry the same counters, 4 and
  // 1234, which the stop and finalize test expects back in the summary.
  if (name == "Idle") return state::Idle{};
  if (name == "Starting") return state::Starting{id};
  if (name == "Active") return state::Active{id, 4, 1234};
  if (name == "Stopping") return state::Stopping{id, 4, 1234};
  return state::Failed{id, "broken"};
}

TEST(RecordingStart, SegmentBandIsCheckedFirstInEveryState) {
  struct Case {
    std::uint32_t segment_ms;
    bool accepted;
  };
  // The bounds are inclusive: 5000 and 120000 pass, while 4999 and 120001, one step outside,
  // don't.
  const std::vector<Case> cases = {
      {4999, false}, {5000, true}, {120000, true}, {120001, false}, {0, false}};
  for (const auto& c : cases) {
    // Each case needs a new manager, since an accepted start leaves Starting behind and the next
    // start would be refused for that.
    RecordingManager m;
    auto r = m.start(params(kA, c.segment_ms));
    EXPECT_EQ(r.ok(), c.accepted) << c.segment_ms;
    if (!c.accepted) {
      EXPECT_EQ(r.error(), "segment_ms " + std::to_string(c.segment_ms) +
                               " outside accepted band [5000,120000]");
      EXPECT_EQ(state_name(m.state()), "Idle");
    }
  }
  // Even from Starting the band text comes before the state refusal.
  RecordingManager m;
  ASSERT_TRUE(m.start(params(kA)).ok());
  // Both checks would refuse this call, so the text shows which of them runs first.
  EXPECT_EQ(m.start(params(kB, 4999)).error(),
            "segment_ms 4999 outside accepted band [5000,120000]");
}

TEST(RecordingStart, AcceptedOnlyFromIdleOrFailed) {
  for (std::string_view from : {"Idle", "Starting", "Active", "Stopping", "Failed"}) {
    SCOPED_TRACE(from);
    RecordingManager m;
    m.replace_state_for_tests(make(from, kA));
    auto r = m.start(params(kB));
    if (from == "Idle" || from == "Failed") {
      ASSERT_TRUE(r.ok()) << r.error();
      // The new id replaces the one that a Failed state held.
      EXPECT_EQ(m.state(), RecordingState(state::Starting{kB}));
    } else {
      EXPECT_EQ(r.error(), "recording.start rejected: cannot transition from " + std::string(from) +
                               " to Starting");
      EXPECT_EQ(state_name(m.state()), from);
    }
  }
}

// stop then finalize, for a requested id, by the state found.
struct StopCase {
  std::string from;
  // Tells whether the state holds kA, the id the test asks to stop. It has no effect for Idle,
  // where make drops the id.
  bool same_id;
  std::string stop;      // "ok" or the refusal
  std::string finalize;  // "ok", the refusal, or "-" when not reached
  std::string after;
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.from << (c.same_id ? " same id" : " other id");
}

class RecordingStopFinalize : public ::testing::TestWithParam<StopCase> {};

TEST_P(RecordingStopFinalize, FollowsTheTable) {
  const auto& c = GetParam();
  RecordingManager m;
  // The held id varies while the requested one stays kA, so the refusals name kA even when kB is
  // held.
  m.replace_state_for_tests(make(c.from, c.same_id ? kA : kB));
  auto stopped = m.stop(kA);
  EXPECT_EQ(stopped.ok() ? "ok" : stopped.error(), c.stop);
  if (stopped.ok()) {
    auto fin = m.finalize(kA);
    EXPECT_EQ(fin.ok() ? "ok" : fin.error(), c.finalize);
    if (fin.ok()) {
      EXPECT_EQ(fin->recording_id, kA);
      EXPECT_EQ(fin->duration_ms, 0u);
      // Only Active and Stopping carry counters. A recording finalized from Starting is summed up
      // with zeros.
      const bool counted = c.from == "Active" || c.from == "Stopping";
      EXPECT_EQ(fin->total_bytes, counted ? 1234u : 0u);
      EXPECT_EQ(fin->segment_count, counted ? 4u : 0u);
    }
  }
  EXPECT_EQ(state_name(m.state()), c.after);
}

const std::string kAText = "11111111-2222-4333-8444-555555555555";

// stop compares the ids in Starting and Active, but accepts another id in Stopping and leaves that
// check to finalize. Idle and Failed also pass stop and are refused by finalize, Failed even for
// its own id, so a stop doesn't clear a failure.
INSTANTIATE_TEST_SUITE_P(
    States, RecordingStopFinalize,
    ::testing::Values(
        StopCase{"Idle", true, "ok", "finalize(" + kAText + ") rejected from Idle", "Idle"},
        StopCase{"Starting", true, "ok", "ok", "Idle"},
        StopCase{"Starting", false, "stop(" + kAText + ") rejected from Starting", "-", "Starting"},
        StopCase{"Active", true, "ok", "ok", "Idle"},
        StopCase{"Active", false, "stop(" + kAText + ") rejected from Active", "-", "Active"},
        StopCase{"Stopping", true, "ok", "ok", "Idle"},
        StopCase{"Stopping", false, "ok", "finalize(" + kAText + ") rejected from Stopping",
                 "Stopping"},
        StopCase{"Failed", true, "ok", "finalize(" + kAText + ") rejected from Failed", "Failed"}),
    [](const auto& info) { return info.param.from + (info.param.same_id ? "SameId" : "OtherId"); });

// finalize refuses Starting even for the matching id, so stop has to come first. In the table
// above Starting ends in Idle because stop has already moved it on.
TEST(RecordingFinalize, RefusedFromStartingAndOtherIds) {
  RecordingManager m;
  ASSERT_TRUE(m.start(params(kA)).ok());
  EXPECT_EQ(m.finalize(kA).error(), "finalize(" + kAText + ") rejected from Starting");
  m.replace_state_for_tests(state::Active{kB, 1, 2});
  EXPECT_EQ(m.finalize(kA).error(), "finalize(" + kAText + ") rejected from Active");
}

TEST(RecordingStop, FromActiveKeepsTheCounters) {
  RecordingManager m;
  m.replace_state_for_tests(state::Active{kA, 9, 99});
  ASSERT_TRUE(m.stop(kA).ok());
  // Comparing whole states covers the id as well as both counters, 9 and 99.
  EXPECT_EQ(m.state(), RecordingState(state::Stopping{kA, 9, 99}));
  // A second stop while stopping changes nothing.
  ASSERT_TRUE(m.stop(kB).ok());
  EXPECT_EQ(m.state(), RecordingState(state::Stopping{kA, 9, 99}));
}

TEST(RecordingMarkFailed, ReplacesAnyStateAndAllowsANewStart) {
  for (std::string_view from : {"Idle", "Starting", "Active", "Stopping", "Failed"}) {
    RecordingManager m;
    m.replace_state_for_tests(make(from, kA));
    // The failure carries its own id: kB replaces the held kA with no comparison between them.
    m.mark_failed(kB, "why");
    EXPECT_EQ(m.state(), RecordingState(state::Failed{kB, "why"})) << from;
    EXPECT_TRUE(m.start(params(kA)).ok()) << from;
  }
}

TEST(RecordingStateJson, KindFirstThenTheReportedMembers) {
  struct Case {
    RecordingState state;
    std::string json;
  };
  // Stopping holds counters, 3 and 7, that its JSON leaves out. The byte count for Active is the
  // largest unsigned 64-bit value, which a double can't hold exactly, so it has to be printed as
  // an integer. The quotes in the failure's reason must come out escaped.
  const std::vector<Case> cases = {
      {state::Idle{}, R"({"kind":"idle"})"},
      {state::Starting{kA}, R"({"kind":"starting","recording_id":")" + kAText + "\"}"},
      {state::Active{kA, 3, 18446744073709551615ull},
       R"({"kind":"active","recording_id":")" + kAText +
           R"(","segment_index":3,"total_bytes":18446744073709551615})"},
      {state::Stopping{kA, 3, 7}, R"({"kind":"stopping","recording_id":")" + kAText + "\"}"},
      {state::Failed{kA, "a \"b\""},
       R"({"kind":"failed","recording_id":")" + kAText + R"(","reason":"a \"b\""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recording_state_json(c.state), c.json);
  }
}

}  // namespace
}  // namespace quorin::recording
