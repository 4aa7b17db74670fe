// Whether a session's viewer is still there, judged from its peer connection:
// the connection's state events, and when the viewer was last heard from (its
// RTCP, which a receiving viewer sends every second or so; ICE here keeps the
// path alive with keepalives that need no answer, so a vanished viewer leaves
// the state at connected). A connection that is disconnected or failed, or a
// viewer quiet for kViewerQuietLimit, is lost; lost for kPeerLostLimit without
// coming back, the session is given up. An ICE restart (the viewer's new offer,
// after its network changed) starts a new ICE phase: a loss then counts from
// the restart, so that the new path has the whole limit to come up. A viewer
// never heard from is left to the session's first-heard deadline. Pure
// bookkeeping: the caller supplies the times.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include "session/session_deadlines.hpp"

namespace quorin::session {

class PeerLiveness {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class Change { None, LostState, LostQuiet, Recovered, GivenUp, Restarted };

  // The connection reached connected (first time or again).
  Change connected() {
    if (given_up_ || !lost_since_) return Change::None;
    lost_since_.reset();
    return Change::Recovered;
  }

  // The connection went disconnected or failed.
  Change disconnected_or_failed(TimePoint now) {
    if (given_up_) return Change::None;
    by_state_ = true;
    if (lost_since_) return Change::None;
    lost_since_ = now;
    return Change::LostState;
  }

  // The viewer restarted ICE: a new ICE phase, not a loss.
  Change restarted(TimePoint now) {
    if (given_up_) return Change::None;
    if (lost_since_) lost_since_ = now;
    return Change::Restarted;
  }

  // A look at the clock and at when the viewer was last heard (none: never).
  Change look(std::optional<TimePoint> last_heard, TimePoint now) {
    if (given_up_) return Change::None;
    if (lost_since_ && now - *lost_since_ >= kPeerLostLimit) {
      given_up_ = true;
      return Change::GivenUp;
    }
    // Silence counts only once the viewer has been heard: until then the
    // session's first-heard deadline judges it. What was heard counts, not the
    // state: the stack may report the state late, or never, as connected.
    if (!last_heard) return Change::None;
    const bool quiet = now - *last_heard >= kViewerQuietLimit;
    if (quiet && !lost_since_) {
      lost_since_ = now;
      by_state_ = false;
      return Change::LostQuiet;
    }
    if (!quiet && lost_since_ && !by_state_) {
      lost_since_.reset();
      return Change::Recovered;
    }
    return Change::None;
  }

  // When look() should run next; none once given up.
  std::optional<TimePoint> next_look(TimePoint now) const {
    if (given_up_) return std::nullopt;
    if (lost_since_) return std::min(now + kLivenessTick, *lost_since_ + kPeerLostLimit);
    return now + kLivenessTick;
  }

  bool given_up() const { return given_up_; }

 private:
  bool given_up_ = false;
  bool by_state_ = false;  // lost through a state event: only connected() ends it
  std::optional<TimePoint> lost_since_;
};

}  // namespace quorin::session
