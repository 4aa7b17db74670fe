// Why a session ended: one named reason, decided where the end was decided
// (the viewer's bye, the stop at the computer, a deadline of the controller,
// the liveness rules, the capture loop, the room's socket) and carried as a
// value to the session's record. The status (Idle, or Error with the reason's
// text) and the "how" of the "session ended" line come from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/result.hpp"

namespace quorin::session {

enum class EndKind : std::uint8_t {
  ViewerBye,        // the viewer said bye
  LocalStop,        // stopped at the computer (the page's end button, a stop command)
  Deadline,         // a phase's deadline passed: deadline() names it
  ViewerLost,       // the connection to the viewer stayed lost
  VideoFailed,      // the capture loop gave up
  SignalingClosed,  // the room's socket closed without a bye
  LeftBehind,       // told to end, it did not in time: cause() says why it was ending
  Failed,           // any other failure (the room's error message, a refused answer...)
};
std::string_view end_kind_name(EndKind kind);

// The phases' deadlines (session_deadlines.hpp), by name.
enum class DeadlineName : std::uint8_t { Join, Offer, Connection, FirstHeard };

class SessionEnd {
 public:
  static SessionEnd viewer_bye();
  static SessionEnd local_stop();
  static SessionEnd deadline(DeadlineName which);
  static SessionEnd viewer_lost();
  // `cause`: the loop's own account ("video stopped: ...").
  static SessionEnd video_failed(AgentError cause);
  static SessionEnd signaling_closed();
  // A session that did not end within kEndLimit of being told to, and why it
  // was being ended (none: the deadline's own text).
  static SessionEnd left_behind(std::optional<SessionEnd> ending_for);
  static SessionEnd failed(AgentError error);
  // An error on the way (QUORIN_CO_TRY) ends the session as Failed.
  SessionEnd(Err<AgentError> error);  // NOLINT: implicit, for co_return fail(...)
  // A placeholder for Asio's coroutine machinery (as Result's); never an end.
  SessionEnd();

  EndKind kind() const { return kind_; }
  std::optional<DeadlineName> deadline() const { return deadline_; }
  // Why a left-behind session was being ended.
  std::optional<EndKind> cause() const { return cause_; }
  // A bye or a stop (also one that was left behind): the status goes Idle.
  // Every other end is an Error whose message is error()'s display text.
  bool ordinary() const { return !error_; }
  const std::optional<AgentError>& error() const { return error_; }
  // The "how" of the "session ended" line: "ended" after a bye, "stopped"
  // after a stop, the error's display text otherwise.
  std::string how() const;

 private:
  SessionEnd(EndKind kind, std::optional<AgentError> error)
      : kind_(kind), error_(std::move(error)) {}
  EndKind kind_ = EndKind::Failed;
  std::optional<DeadlineName> deadline_;
  std::optional<EndKind> cause_;
  std::optional<AgentError> error_;
};

}  // namespace quorin::session
