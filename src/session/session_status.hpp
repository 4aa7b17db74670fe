// The status of the session that runs or ran last, with the two text forms the
// rest of the agent shows: the debug form (refusal texts) and the JSON the page
// reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/result.hpp"

namespace quorin::session {

namespace status {
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Connecting {
  std::string session_id;
  friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct Connected {
  std::string session_id;
  std::uint64_t started_at = 0;  // Unix seconds
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct Disconnecting {
  std::string session_id;
  friend bool operator==(const Disconnecting&, const Disconnecting&) = default;
};
struct Error {
  std::string message;  // display text of the failure
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace status

using SessionStatus = std::variant<status::Idle, status::Connecting, status::Connected,
                                   status::Disconnecting, status::Error>;

// The variant a status holds, in declaration order.
enum class StatusKind : std::uint8_t { Idle, Connecting, Connected, Disconnecting, Error };
inline StatusKind status_kind(const SessionStatus& status) {
  return static_cast<StatusKind>(status.index());
}

// The moves the status may make (the session controller makes them all):
//   Idle → Connecting                       a start
//   Connecting → Connected                  the first answer went out
//   Connected → Connected                   a later answer (renegotiation)
//   Connecting | Connected → Idle           an ordinary end (bye, stop request)
//   Connecting | Connected → Error          a failure or a missed deadline
//   Connecting | Connected | Error → Disconnecting, Disconnecting → Idle   a stop
bool transition_allowed(StatusKind from, StatusKind to);
// The same, with the refusal as Internal "session already in state {debug form
// of `from`}".
Result<void> check_transition(const SessionStatus& from, StatusKind to);

// `Idle`, `Connecting { session_id: "s" }`, `Connected { session_id: "s", started_at: 5 }`.
std::string status_debug(const SessionStatus& status);
// {"kind":"idle"}, {"kind":"connected","session_id":"s","started_at":5}, ...
std::string status_json(const SessionStatus& status);

// Unix time in whole seconds (0 when the clock reads earlier): started_at.
std::uint64_t unix_seconds_now();

// How the session's media travels; only the WSS-fallback switch reads it.
enum class TransportMode : std::uint8_t { P2p = 0, WssFallback = 1 };
std::string_view transport_mode_name(TransportMode mode);  // "P2p", "WssFallback"

}  // namespace quorin::session
