/*
 * Decides which moves between session states are legal and turns a status into text. Moves are
 * looked up in a fixed table by the variant index of the current status and the kind wanted;
 * nothing here changes a status, so the caller makes the move after the check. Both text forms
 * come from visitors over the same variant, and a refusal carries the debug form. The functions
 * share no mutable state.
 */
#include "session/session_status.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/error.hpp"
#include "core/json/write.hpp"

namespace quorin::session {

namespace {

// std::visit needs an overload for each alternative, so a status added to the variant fails to
// compile until it is handled here. In the fmt strings a doubled brace prints one.
struct DebugWriter {
  std::string operator()(const status::Idle&) const { return "Idle"; }
  std::string operator()(const status::Connecting& s) const {
    std::string out = "Connecting { session_id: ";
    out += debug_quote(s.session_id);
    return out + " }";
  }
  std::string operator()(const status::Connected& s) const {
    std::string out = "Connected { session_id: ";
    out += debug_quote(s.session_id);
    return out + fmt::format(", started_at: {} }}", s.started_at);
  }
  std::string operator()(const status::Disconnecting& s) const {
    std::string out = "Disconnecting { session_id: ";
    out += debug_quote(s.session_id);
    return out + " }";
  }
  std::string operator()(const status::Error& s) const {
    std::string out = "Error { message: ";
    out += debug_quote(s.message);
    return out + " }";
  }
};

struct JsonWriter {
  std::string operator()(const status::Idle&) const { return R"({"kind":"idle"})"; }
  std::string operator()(const status::Connecting& s) const {
    std::string out = R"({"kind":"connecting","session_id":)";
    json::write_string(out, s.session_id);
    return out + "}";
  }
  std::string operator()(const status::Connected& s) const {
    std::string out = R"({"kind":"connected","session_id":)";
    json::write_string(out, s.session_id);
    // The first pair of braces takes the number and the doubled one closes the object: 5 gives
    // ,"started_at":5}.
    return out + fmt::format(R"(,"started_at":{}}})", s.started_at);
  }
  std::string operator()(const status::Disconnecting& s) const {
    std::string out = R"({"kind":"disconnecting","session_id":)";
    json::write_string(out, s.session_id);
    return out + "}";
  }
  std::string operator()(const status::Error& s) const {
    std::string out = R"({"kind":"error","message":)";
    json::write_string(out, s.message);
    return out + "}";
  }
};

}  // namespace

bool transition_allowed(StatusKind from, StatusKind to) {
  using K = StatusKind;
  // Rows: from; columns: to, in the order Idle, Connecting, Connected,
  // Disconnecting, Error.
  static constexpr bool kAllowed[5][5] = {
      /* Idle          */ {false, true, false, false, false},
      /* Connecting    */ {true, false, true, true, true},
      /* Connected     */ {true, false, true, true, true},
      /* Disconnecting */ {true, false, false, false, false},
      /* Error         */ {false, false, false, true, false},
  };
  // The casts below index the table directly, so enum, variant and table must keep one order; an
  // enumerator inserted before Error stops the build here.
  static_assert(static_cast<int>(K::Error) == 4);
  return kAllowed[static_cast<int>(from)][static_cast<int>(to)];
}

Result<void> check_transition(const SessionStatus& from, StatusKind to) {
  // From Error to Connecting reads row 4, column 1, which is false: a failed session must pass
  // through Disconnecting to Idle before the next start.
  if (transition_allowed(status_kind(from), to)) return {};
  return fail(AgentError::internal(fmt::format("session already in state {}", status_debug(from))));
}

std::string status_debug(const SessionStatus& status) { return std::visit(DebugWriter{}, status); }

std::string status_json(const SessionStatus& status) { return std::visit(JsonWriter{}, status); }

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count cast to unsigned would wrap to a huge time.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string_view transport_mode_name(TransportMode mode) {
  return mode == TransportMode::P2p ? "P2p" : "WssFallback";
}

}  // namespace quorin::session
