// The session status in its debug and JSON forms, its transition table, and
// the ICE-failure rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/json/parser.hpp"
#include "session/ice_failure.hpp"
#include "session/session_status.hpp"

namespace quorin::session {
namespace {

// Checks three separate pieces of session logic by comparing them with hand-written tables.
// Statuses are rendered to text and JSON, each of the 25 ordered pairs of status kinds is put to
// the transition check, and timed failures are fed into a book that decides when to leave the
// peer-to-peer transport. The tests share no state, and the failure test passes in its own time
// points, so nothing here waits on a real clock.
TEST(SessionStatusForms, DebugAndJson) {
  struct Case {
    SessionStatus status;
    std::string debug;
    std::string json;
  };
  const std::vector<Case> cases = {
      {status::Idle{}, "Idle", R"({"kind":"idle"})"},
      {status::Connecting{"s-1"}, R"(Connecting { session_id: "s-1" })",
       R"({"kind":"connecting","session_id":"s-1"})"},
      {status::Connected{"s-1", 1765874400},
       R"(Connected { session_id: "s-1", started_at: 1765874400 })",
       R"({"kind":"connected","session_id":"s-1","started_at":1765874400})"},
      {status::Disconnecting{""}, R"(Disconnecting { session_id: "" })",
       R"({"kind":"disconnecting","session_id":""})"},
      {status::Error{"internal: signaling closed unexpectedly"},
       R"(Error { message: "internal: signaling closed unexpectedly" })",
       R"({"kind":"error","message":"internal: signaling closed unexpectedly"})"},
      {status::Error{"a \"q\" \\ \n\t\x01\xC3\xA9"},
       "Error { message: \"a \\\"q\\\" \\\\ \\n\\t\\u{1}\xC3\xA9\" }",
       "{\"kind\":\"error\",\"message\":\"a \\\"q\\\" \\\\ \\n\\t\\u0001\xC3\xA9\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_debug(c.status), c.debug);
    EXPECT_EQ(status_json(c.status), c.json);
    EXPECT_TRUE(json::parse(status_json(c.status)).ok());
  }
  EXPECT_EQ(transport_mode_name(TransportMode::P2p), "P2p");
  EXPECT_EQ(transport_mode_name(TransportMode::WssFallback), "WssFallback");
}

// Every move between two statuses: the session's own moves are allowed, every
// other one is refused with the text naming the status it was refused in.
TEST(SessionTransitions, TheTableAllowsTheSessionsMovesAndRefusesTheRestWithTheirText) {
  const std::vector<SessionStatus> statuses = {
      status::Idle{}, status::Connecting{"c-1"}, status::Connected{"c-1", 5},
      status::Disconnecting{"c-1"}, status::Error{"internal: boom"}};
  using K = StatusKind;
  const std::vector<std::pair<K, K>> allowed = {
      {K::Idle, K::Connecting},                                         // start
      {K::Connecting, K::Connected},     {K::Connected, K::Connected},  // an answer
      {K::Connecting, K::Idle},          {K::Connected, K::Idle},       // an ordinary end
      {K::Connecting, K::Error},         {K::Connected, K::Error},      // a failure, a deadline
      {K::Connecting, K::Disconnecting}, {K::Connected, K::Disconnecting},
      {K::Error, K::Disconnecting},      {K::Disconnecting, K::Idle},  // a stop
  };
  int refused = 0;
  // The pairs include each status with itself; of those only Connected to Connected is allowed, so
  // a repeated answer does not fail the session.
  for (const SessionStatus& from : statuses) {
    for (const SessionStatus& to : statuses) {
      const auto move = std::make_pair(status_kind(from), status_kind(to));
      const bool expected = std::find(allowed.begin(), allowed.end(), move) != allowed.end();
      EXPECT_EQ(transition_allowed(move.first, move.second), expected)
          << status_debug(from) << " -> " << status_debug(to);
      auto checked = check_transition(from, status_kind(to));
      // An assertion rather than an expectation, because error() is read below and needs a failed
      // result.
      ASSERT_EQ(checked.ok(), expected) << status_debug(from) << " -> " << status_debug(to);
      if (expected) continue;
      ++refused;
      EXPECT_EQ(checked.error().display(),
                "internal: session already in state " + status_debug(from));
    }
  }
  // Five statuses give 25 pairs and the table lists 11, leaving 14 refusals. The count shows that
  // the refusal branch really ran.
  EXPECT_EQ(refused, 25 - 11);
  // The start's refusals, as the page and the poll show them.
  EXPECT_EQ(check_transition(statuses[4], K::Connecting).error().display(),
            R"(internal: session already in state Error { message: "internal: boom" })");
  EXPECT_EQ(check_transition(statuses[2], K::Connecting).error().display(),
            R"(internal: session already in state Connected { session_id: "c-1", started_at: 5 })");
}

TEST(IceFailureRule, AbsorbsInsideTheWindowAndSwitchesAtTheThreshold) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // One reading of the clock serves as the base for each step; the later times are computed from
  // it.
  const auto t0 = IceFailureBook::Clock::now();
  struct Step {
    std::chrono::milliseconds at;  // since t0
    IceFailureOutcome outcome;
    std::uint32_t count;
  };
  const std::vector<Step> steps = {
      {milliseconds(0), IceFailureOutcome::Absorbed, 1},
      {seconds(10), IceFailureOutcome::Absorbed, 2},
      {seconds(30), IceFailureOutcome::SwitchToWss, 3},  // exactly the grace: same window
  };
  IceFailureBook book;
  for (const auto& s : steps) {
    EXPECT_EQ(record_ice_failure(book, t0 + s.at), s.outcome) << s.at.count();
    EXPECT_EQ(book.count, s.count);
    // The latest failure moves with each call while the first stays at t0, so the window is
    // measured from its first failure and does not slide.
    EXPECT_EQ(book.last_failure, t0 + s.at);
    EXPECT_EQ(book.first_failure, t0);
  }

  // Failures spread wider than the window keep restarting it.
  IceFailureBook spread;
  for (int i = 0; i < 5; ++i) {
    // Each step is 30,001 ms after the one before, one past the 30 s grace, so the failure opens a
    // new window with a count of 1 and the threshold of 3 is not reached.
    EXPECT_EQ(record_ice_failure(spread, t0 + milliseconds(30'001) * i),
              IceFailureOutcome::Absorbed);
    EXPECT_EQ(spread.count, 1u);
  }

  // The count saturates instead of wrapping back under the threshold.
  IceFailureBook full;
  full.first_failure = t0;
  full.count = 0xFFFFFFFFu;
  // Adding one to 0xFFFFFFFF would wrap to 0, which is below 3 and would be absorbed.
  EXPECT_EQ(record_ice_failure(full, t0 + seconds(1)), IceFailureOutcome::SwitchToWss);
  EXPECT_EQ(full.count, 0xFFFFFFFFu);

  full.clear();
  // Both time points are optional, and an empty one marks a book without failures.
  EXPECT_FALSE(full.first_failure || full.last_failure);
  EXPECT_EQ(full.count, 0u);
}

}  // namespace
}  // namespace quorin::session
