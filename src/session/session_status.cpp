#include "session/session_status.hpp"

#include <fmt/format.h>

#include "core/json/write.hpp"

namespace quorin::session {

namespace {

// A quoted text with backslash escapes for quotes, backslashes and control
// characters; other characters as they are.
void write_debug_text(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

struct DebugWriter {
  std::string operator()(const status::Idle&) const { return "Idle"; }
  std::string operator()(const status::Connecting& s) const {
    std::string out = "Connecting { session_id: ";
    write_debug_text(out, s.session_id);
    return out + " }";
  }
  std::string operator()(const status::Connected& s) const {
    std::string out = "Connected { session_id: ";
    write_debug_text(out, s.session_id);
    return out + fmt::format(", started_at: {} }}", s.started_at);
  }
  std::string operator()(const status::Disconnecting& s) const {
    std::string out = "Disconnecting { session_id: ";
    write_debug_text(out, s.session_id);
    return out + " }";
  }
  std::string operator()(const status::Error& s) const {
    std::string out = "Error { message: ";
    write_debug_text(out, s.message);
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
