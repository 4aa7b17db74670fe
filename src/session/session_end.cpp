/*
 * Builds the values that say why a session ended and turns them into text. Each factory pairs a
 * kind with an optional error, and that error decides the rest: without one the end counts as
 * ordinary, with one its display text tells how the session ended. Messages that name a limit take
 * the number from session_deadlines.hpp, so changing a constant changes the text with it. A
 * left-behind end given an earlier reason starts as a copy of it.
 */
#include "session/session_end.hpp"

#include <fmt/format.h>

#include "session/session_deadlines.hpp"

namespace quorin::session {

namespace {

long long seconds_of(std::chrono::seconds s) { return static_cast<long long>(s.count()); }

std::string deadline_text(DeadlineName which) {
  switch (which) {
    case DeadlineName::Join:
      return fmt::format("could not join the signaling room within {} s",
                         seconds_of(kJoinDeadline));
    case DeadlineName::Offer:
      return fmt::format("no offer from the viewer within {} s", seconds_of(kOfferDeadline));
    case DeadlineName::Connection:
      return fmt::format("no connection to the viewer within {} s of the answer",
                         seconds_of(kConnectionDeadline));
    case DeadlineName::FirstHeard:
      return fmt::format("nothing heard from the viewer within {} s of connecting",
                         seconds_of(kFirstHeardDeadline));
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new deadline lacks a case.
  return "a session deadline passed";
}

}  // namespace

std::string_view end_kind_name(EndKind kind) {
  switch (kind) {
    case EndKind::ViewerBye:
      return "viewer_bye";
    case EndKind::LocalStop:
      return "local_stop";
    case EndKind::Deadline:
      return "deadline";
    case EndKind::ViewerLost:
      return "viewer_lost";
    case EndKind::VideoFailed:
      return "video_failed";
    case EndKind::SignalingClosed:
      return "signaling_closed";
    case EndKind::LeftBehind:
      return "left_behind";
    case EndKind::Failed:
      return "failed";
  }
  return "unknown";
}

SessionEnd SessionEnd::viewer_bye() { return SessionEnd(EndKind::ViewerBye, std::nullopt); }
SessionEnd SessionEnd::local_stop() { return SessionEnd(EndKind::LocalStop, std::nullopt); }

SessionEnd SessionEnd::deadline(DeadlineName which) {
  SessionEnd end(EndKind::Deadline, AgentError::internal(deadline_text(which)));
  end.deadline_ = which;
  return end;
}

SessionEnd SessionEnd::viewer_lost() {
  return SessionEnd(EndKind::ViewerLost,
                    AgentError::internal(
                        fmt::format("peer connection lost for {} s", seconds_of(kPeerLostLimit))));
}

SessionEnd SessionEnd::video_failed(AgentError cause) {
  return SessionEnd(EndKind::VideoFailed, std::move(cause));
}

SessionEnd SessionEnd::signaling_closed() {
  return SessionEnd(EndKind::SignalingClosed,
                    AgentError::internal("signaling closed unexpectedly"));
}

SessionEnd SessionEnd::left_behind(std::optional<SessionEnd> ending_for) {
  // Named for the reason it was being ended, in that reason's words.
  SessionEnd end = ending_for.value_or(SessionEnd(
      EndKind::LeftBehind, AgentError::internal(fmt::format("the session did not end within {} s",
                                                            seconds_of(kEndLimit)))));
  // The old kind must be kept here, or how() could not tell a left-behind stop from a left-behind
  // bye. Only the kind is replaced after that: the copied error and deadline stay, so a stop that
  // overran still has no error and remains ordinary.
  end.cause_ = ending_for ? std::optional(ending_for->kind_) : std::nullopt;
  end.kind_ = EndKind::LeftBehind;
  return end;
}

SessionEnd SessionEnd::failed(AgentError error) {
  return SessionEnd(EndKind::Failed, std::move(error));
}

SessionEnd::SessionEnd(Err<AgentError> error) : SessionEnd(failed(std::move(error.error))) {}

SessionEnd::SessionEnd() : SessionEnd(failed(AgentError::internal("session ended unreported"))) {}

std::string SessionEnd::how() const {
  if (error_) return error_->display();
  // For a left-behind end the cause decides: left_behind(local_stop()) has no error and cause
  // LocalStop, which gives "stopped", while a left-behind bye gives "ended".
  const EndKind said = kind_ == EndKind::LeftBehind ? cause_.value_or(kind_) : kind_;
  return said == EndKind::LocalStop ? "stopped" : "ended";
}

}  // namespace quorin::session
