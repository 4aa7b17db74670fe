// The session status in its debug and JSON forms, and the ICE-failure rule.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/json/parser.hpp"
#include "session/ice_failure.hpp"
#include "session/session_status.hpp"

namespace quorin::session {
namespace {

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

TEST(IceFailureRule, AbsorbsInsideTheWindowAndSwitchesAtTheThreshold) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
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
    EXPECT_EQ(book.last_failure, t0 + s.at);
    EXPECT_EQ(book.first_failure, t0);
  }

  // Failures spread wider than the window keep restarting it.
  IceFailureBook spread;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(record_ice_failure(spread, t0 + milliseconds(30'001) * i),
              IceFailureOutcome::Absorbed);
    EXPECT_EQ(spread.count, 1u);
  }

  // The count saturates instead of wrapping back under the threshold.
  IceFailureBook full;
  full.first_failure = t0;
  full.count = 0xFFFFFFFFu;
  EXPECT_EQ(record_ice_failure(full, t0 + seconds(1)), IceFailureOutcome::SwitchToWss);
  EXPECT_EQ(full.count, 0xFFFFFFFFu);

  full.clear();
  EXPECT_FALSE(full.first_failure || full.last_failure);
  EXPECT_EQ(full.count, 0u);
}

}  // namespace
}  // namespace quorin::session
