#include "session/session_status.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/json/write.hpp"

namespace quorin::session {

namespace {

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

std::string status_debug(const SessionStatus& status) { return std::visit(DebugWriter{}, status); }

std::string status_json(const SessionStatus& status) { return std::visit(JsonWriter{}, status); }

std::string_view transport_mode_name(TransportMode mode) {
  return mode == TransportMode::P2p ? "P2p" : "WssFallback";
}

}  // namespace quorin::session
