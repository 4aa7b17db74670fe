// How a session ended, as one named reason: the status it leaves (Idle, or
// Error with the reason's text) and the "how" of the "session ended" line,
// in the words the agent has always used. Elsewhere tests match the kinds.
#include "session/session_end.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace quorin::session {
namespace {

// A table of SessionEnd values, built through the class's factories or from a failed result, is
// run through one parameterised test that compares each value's kind, its error text and its
// wording for the log line with what the row expects. end_cases() builds the rows when the suite
// is registered, and each row becomes a test of its own. What the table has no column for, which
// deadline passed and why a left-behind session was ending, is checked by a plain test at the end.
// The cases share no state and need no running session.
struct EndCase {
  const char* name;
  SessionEnd end;
  // Stated apart from the value because several factories give one kind: four rows are Deadline,
  // three LeftBehind and two Failed.
  EndKind kind;
  std::optional<std::string> error;  // none: an ordinary end (Idle)
  // Equal to the error's text where there is one; the ordinary ends say "ended" or "stopped".
  std::string how;
};
// The case's name, not its bytes, in the test's name.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

std::vector<EndCase> end_cases() {
  // One string for four places: a left-behind session must repeat the words of the end it wraps,
  // so both rows have to change together.
  const std::string first_heard =
      "internal: nothing heard from the viewer within 10 s of connecting";
  return {
      {"ViewerBye", SessionEnd::viewer_bye(), EndKind::ViewerBye, std::nullopt, "ended"},
      {"LocalStop", SessionEnd::local_stop(), EndKind::LocalStop, std::nullopt, "stopped"},
      {"JoinDeadline", SessionEnd::deadline(DeadlineName::Join), EndKind::Deadline,
       "internal: could not join the signaling room within 30 s",
       "internal: could not join the signaling room within 30 s"},
      {"OfferDeadline", SessionEnd::deadline(DeadlineName::Offer), EndKind::Deadline,
       "internal: no offer from the viewer within 30 s",
       "internal: no offer from the viewer within 30 s"},
      {"ConnectionDeadline", SessionEnd::deadline(DeadlineName::Connection), EndKind::Deadline,
       "internal: no connection to the viewer within 20 s of the answer",
       "internal: no connection to the viewer within 20 s of the answer"},
      {"FirstHeardDeadline", SessionEnd::deadline(DeadlineName::FirstHeard), EndKind::Deadline,
       first_heard, first_heard},
      {"ViewerLost", SessionEnd::viewer_lost(), EndKind::ViewerLost,
       "internal: peer connection lost for 10 s", "internal: peer connection lost for 10 s"},
      {"VideoFailed", SessionEnd::video_failed(AgentError::internal("video stopped: grab")),
       EndKind::VideoFailed, "internal: video stopped: grab", "internal: video stopped: grab"},
      {"SignalingClosed", SessionEnd::signaling_closed(), EndKind::SignalingClosed,
       "internal: signaling closed unexpectedly", "internal: signaling closed unexpectedly"},
      {"Failed", SessionEnd::failed(AgentError::internal("ws connect failed: refused")),
       EndKind::Failed, "internal: ws connect failed: refused",
       "internal: ws connect failed: refused"},
      {"AnErrorOnTheWay", SessionEnd(fail(AgentError::internal("answer: no"))), EndKind::Failed,
       "internal: answer: no", "internal: answer: no"},
      // Left behind: in the words of why it was being ended.
      {"LeftBehindStopping", SessionEnd::left_behind(SessionEnd::local_stop()), EndKind::LeftBehind,
       std::nullopt, "stopped"},
      {"LeftBehindFailing", SessionEnd::left_behind(SessionEnd::deadline(DeadlineName::FirstHeard)),
       EndKind::LeftBehind, first_heard, first_heard},
      {"LeftBehindUnexplained", SessionEnd::left_behind(std::nullopt), EndKind::LeftBehind,
       "internal: the session did not end within 10 s",
       "internal: the session did not end within 10 s"},
  };
}

class SessionEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(SessionEndTest, GivesTheStatusAndTheLineInTheirWords) {
  const EndCase& c = GetParam();
  EXPECT_EQ(c.end.kind(), c.kind);
  // Ordinary means having no error, which the kind alone does not settle: a LeftBehind that wraps
  // a local stop is ordinary, one that wraps a deadline is not.
  EXPECT_EQ(c.end.ordinary(), !c.error);
  if (c.error) {
    // Stops here when there is no error, as the next line dereferences it.
    ASSERT_TRUE(c.end.error());
    EXPECT_EQ(c.end.error()->display(), *c.error);
  }
  EXPECT_EQ(c.end.how(), c.how);
}

// The row's name becomes the test's suffix, so it must be unique and hold only letters, digits and
// underscores, or gtest refuses the suite.
INSTANTIATE_TEST_SUITE_P(Ends, SessionEndTest, ::testing::ValuesIn(end_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionEnd, NamesTheDeadlineAndWhyALeftBehindSessionWasEnding) {
  EXPECT_EQ(SessionEnd::deadline(DeadlineName::Offer).deadline(), DeadlineName::Offer);
  EXPECT_FALSE(SessionEnd::viewer_lost().deadline());
  const SessionEnd left = SessionEnd::left_behind(SessionEnd::viewer_lost());
  // The cause is the kind of the wrapped end, while the kind of the value itself is LeftBehind.
  // Without a wrapped end, or for an end of another kind, it is empty.
  EXPECT_EQ(left.cause(), EndKind::ViewerLost);
  EXPECT_FALSE(SessionEnd::left_behind(std::nullopt).cause());
  EXPECT_FALSE(SessionEnd::viewer_bye().cause());
}

}  // namespace
}  // namespace quorin::session
