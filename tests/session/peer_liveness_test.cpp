// The judgement on a session's viewer: lost through the connection's state or
// the viewer's silence, recovered, or given up after the lost limit.
#include "session/peer_liveness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorin::session {
namespace {

using namespace std::chrono_literals;
using Change = PeerLiveness::Change;
using TimePoint = PeerLiveness::TimePoint;

// One step of a script: at `t` (seconds from the start) either an event or a
// look with the viewer last heard at `heard` (negative: never).
struct Step {
  // Fractional seconds let a script sit on either side of a limit: looks at 2.9 and 3, or 12.9 and
  // 13, differ only in whether the limit has been reached.
  double t;
  std::string what;  // "connected", "lost" (disconnected or failed), "restart", "look"
  // Read for "look" steps alone; the event steps ignore it, so the 0 in a "lost" row has no
  // effect.
  double heard;
  // What this step reports, not the state it leaves: a viewer lost at 3 still gives None at 12.9,
  // because that loss was already reported.
  Change expected;
};

// Times start 1,000 s after the clock's epoch, so at(0) is a real moment, distinct from a default
// TimePoint{}; at(2.9) is 1002.9 s.
TimePoint at(double seconds) {
  return TimePoint{} + std::chrono::duration_cast<TimePoint::duration>(
                           std::chrono::duration<double>(1000.0 + seconds));
}

struct Script {
  std::string name;
  std::vector<Step> steps;
};

TEST(PeerLivenessTest, ScriptsOfAViewerThatStaysLeavesOrComesBack) {
  // The give-up limit runs from the step that reported the loss, not from the last sign of life:
  // last heard at 0.5 and found quiet at 4, a viewer is given up at 14. A restart moves that
  // start: lost at 5 and restarted at 12, it outlives the old deadline of 15 and is given up at
  // 22.
  const std::vector<Script> scripts = {
      {"a viewer that keeps sending RTCP stays",
       {{0, "connected", -1, Change::None},
        {1, "look", 0.5, Change::None},
        {30, "look", 29.2, Change::None}}},
      {"a viewer never heard from is not judged by silence",
       {{0, "connected", -1, Change::None}, {60, "look", -1, Change::None}}},
      {"silence counts without a connected report (RTCP is enough)",
       {{1, "look", 0.5, Change::None},
        {4, "look", 0.5, Change::LostQuiet},
        {14, "look", 0.5, Change::GivenUp}}},
      {"silence of 3 s is lost; 10 s later it is given up",
       {{0, "connected", -1, Change::None},
        {2.9, "look", 0, Change::None},
        {3, "look", 0, Change::LostQuiet},
        {12.9, "look", 0, Change::None},
        {13, "look", 0, Change::GivenUp},
        {14, "look", 0, Change::None}}},
      {"RTCP coming back within the window keeps the session",
       {{0, "connected", -1, Change::None},
        {6, "look", 0, Change::LostQuiet},
        {12, "look", 11.5, Change::Recovered},
        {25, "look", 24.5, Change::None}}},
      {"disconnected for 10 s is given up",
       {{0, "connected", -1, Change::None},
        {2, "lost", 0, Change::LostState},
        {3, "lost", 0, Change::None},  // failed after disconnected: the same loss
        {11.9, "look", 11.5, Change::None},
        {12, "look", 11.9, Change::GivenUp}}},
      {"a state loss ends only with connected, not with RTCP",
       {{0, "connected", -1, Change::None},
        {2, "lost", 0, Change::LostState},
        {5, "look", 4.9, Change::None},
        {6, "connected", -1, Change::Recovered},
        {15, "look", 14.9, Change::None}}},
      {"failed before it ever connected is given up",
       {{3, "lost", -1, Change::LostState}, {13, "look", -1, Change::GivenUp}}},
      {"an ICE restart gives the new path the whole limit",
       {{0, "connected", -1, Change::None},
        {5, "look", 0, Change::LostQuiet},
        {12, "restart", -1, Change::Restarted},
        {15.5, "look", 0, Change::None},
        {21.9, "look", 0, Change::None},
        {22, "look", 0, Change::GivenUp}}},
      {"an ICE restart, then RTCP on the new path",
       {{0, "connected", -1, Change::None},
        {2, "lost", 0, Change::LostState},
        {9, "restart", -1, Change::Restarted},
        {10, "connected", -1, Change::Recovered},
        {30, "look", 29.5, Change::None}}},
      {"an ICE restart of a path that is not lost changes nothing else",
       {{0, "connected", -1, Change::None},
        {1, "restart", -1, Change::Restarted},
        {5, "look", 4.5, Change::None}}},
      {"connected after the give-up changes nothing",
       {{0, "connected", -1, Change::None},
        {1, "lost", 0, Change::LostState},
        {11, "look", 0, Change::GivenUp},
        {12, "connected", -1, Change::None},
        {13, "restart", -1, Change::None}}},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    // One object per script, since each step's answer depends on the steps before it; steps must
    // therefore stay in time order.
    PeerLiveness live;
    for (const Step& step : script.steps) {
      SCOPED_TRACE(step.what + " at " + std::to_string(step.t));
      Change got = Change::None;
      if (step.what == "connected") {
        got = live.connected();
      } else if (step.what == "lost") {
        got = live.disconnected_or_failed(at(step.t));
      } else if (step.what == "restart") {
        got = live.restarted(at(step.t));
      } else {
        // Zero is a valid time to have been heard, so only a negative value becomes the empty
        // optional that stands for never.
        std::optional<TimePoint> heard;
        if (step.heard >= 0) heard = at(step.heard);
        got = live.look(heard, at(step.t));
      }
      // Compared as integers so that a mismatch prints two numbers; the two traces above name the
      // script and the step.
      EXPECT_EQ(static_cast<int>(got), static_cast<int>(step.expected));
    }
  }
}

TEST(PeerLivenessTest, LooksComeEverySecondAndAtTheDeadline) {
  PeerLiveness live;
  EXPECT_EQ(live.next_look(at(0)), at(0) + kLivenessTick);
  live.connected();
  EXPECT_EQ(live.next_look(at(0)), at(0) + kLivenessTick);
  // Starts the 10 s limit at 9.5, which puts the give-up at 19.5.
  live.disconnected_or_failed(at(9.5));
  // Half a second remains at 19, less than a tick, so the next look is the deadline itself and the
  // give-up isn't late by the rest of the tick.
  EXPECT_EQ(live.next_look(at(19)), at(19.5)) << "the give-up deadline comes before the tick";
  // The limit is inclusive: a look exactly at the deadline gives up, even with no RTCP ever heard.
  EXPECT_EQ(live.look(std::nullopt, at(19.5)), Change::GivenUp);
  EXPECT_TRUE(live.given_up());
  // After the give-up the result is empty: there is nothing left to schedule.
  EXPECT_FALSE(live.next_look(at(20)));
}

}  // namespace
}  // namespace quorin::session
