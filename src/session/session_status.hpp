// The status of the session that runs or ran last, with the two text forms the
// rest of the agent shows: the debug form (refusal texts) and the JSON the page
// reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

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

// `Idle`, `Connecting { session_id: "s" }`, `Connected { session_id: "s", started_at: 5 }`.
std::string status_debug(const SessionStatus& status);
// {"kind":"idle"}, {"kind":"connected","session_id":"s","started_at":5}, ...
std::string status_json(const SessionStatus& status);

// How the session's media travels; only the WSS-fallback switch reads it.
enum class TransportMode : std::uint8_t { P2p = 0, WssFallback = 1 };
std::string_view transport_mode_name(TransportMode mode);  // "P2p", "WssFallback"

}  // namespace quorin::session
