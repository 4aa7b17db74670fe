/*
 * Opens the X display, interns and names atoms, and turns X failures into text. Connection::open
 * yields either a live connection with its screen or an error result, and the atom requests run on
 * that connection. Replies and errors get an owner as soon as XCB returns them, so early returns
 * free them. intern_atom explains a missing reply through describe_failure, while atom_name
 * answers with an empty string.
 */
#include "platform/linux/x11_connection.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace quorin::platform::x11 {
namespace {

std::string_view connection_error_reason(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "socket, pipe or stream error";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "request length exceeded";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "invalid display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "no such screen on the display";
    case XCB_CONN_CLOSED_FDPASSING_FAILED:
      return "file descriptor passing failed";
    default:
      return "connection refused";
  }
}

// The table is indexed by the core protocol's error codes 0 to 17, so its order must not change: 3
// gives BadWindow, while 18 and up, extension errors among them, give "X error".
std::string_view x_error_name(std::uint8_t code) {
  static constexpr std::string_view names[] = {
      "Success",   "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
      "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
      "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
  return code < std::size(names) ? names[code] : "X error";
}

}  // namespace

AgentResult<Connection> Connection::open() {
  // Read for the error messages only; xcb_connect is given null and looks DISPLAY up itself.
  const char* env = std::getenv("DISPLAY");
  const std::string name = env != nullptr ? env : "";
  int screen_number = 0;
  std::unique_ptr<xcb_connection_t, Disconnect> conn(xcb_connect(nullptr, &screen_number));
  // xcb_connect never returns null; a failed connection is an object in the error state.
  if (!conn || xcb_connection_has_error(conn.get()) != 0) {
    const int code = conn ? xcb_connection_has_error(conn.get()) : XCB_CONN_ERROR;
    return fail(AgentError::internal(fmt::format("cannot open X display {}: {}",
                                                 name.empty() ? "(DISPLAY not set)" : name,
                                                 connection_error_reason(code))));
  }
  const xcb_setup_t* setup = xcb_get_setup(conn.get());
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  // Each step lowers rem: with two screens and number 1, one step leaves rem at 1 and data on the
  // second. Running out of screens leaves rem at 0, which is refused below.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0 || it.data == nullptr) {
    return fail(AgentError::internal(
        fmt::format("cannot open X display {}: no such screen on the display", name)));
  }
  // The screen data lies in memory the connection owns, so it stays valid when the Connection is
  // moved and ends with the disconnect.
  return Connection(std::move(conn), it.data);
}

bool Connection::broken() const noexcept { return xcb_connection_has_error(conn_.get()) != 0; }

std::string Connection::broken_text() const { return broken_connection_text(conn_.get()); }

std::string broken_connection_text(xcb_connection_t* conn) {
  return fmt::format("X display connection lost ({})",
                     connection_error_reason(xcb_connection_has_error(conn)));
}

std::string describe_x_error(const xcb_generic_error_t& error) {
  return fmt::format("{} (X error {}, request {}.{})", x_error_name(error.error_code),
                     error.error_code, error.major_code, error.minor_code);
}

std::string describe_failure(const Connection& conn, const xcb_generic_error_t* error) {
  // A protocol error says more than the connection state, so it comes first.
  if (error != nullptr) return describe_x_error(*error);
  if (conn.broken()) return conn.broken_text();
  return "no reply from the X server";
}

AgentResult<xcb_atom_t> intern_atom(const Connection& conn, std::string_view name) {
  xcb_generic_error_t* raw = nullptr;
  // The 0 (only_if_exists) makes the server create an atom it does not know yet. Waiting for the
  // reply costs one round trip per call.
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      conn.get(),
      xcb_intern_atom(conn.get(), 0, static_cast<std::uint16_t>(name.size()), name.data()), &raw));
  ErrorPtr error(raw);
  if (!reply) {
    return fail(AgentError::internal(
        fmt::format("InternAtom {}: {}", name, describe_failure(conn, error.get()))));
  }
  return reply->atom;
}

std::string atom_name(const Connection& conn, xcb_atom_t atom) {
  if (atom == XCB_ATOM_NONE) return {};
  xcb_generic_error_t* raw = nullptr;
  Reply<xcb_get_atom_name_reply_t> reply(
      xcb_get_atom_name_reply(conn.get(), xcb_get_atom_name(conn.get(), atom), &raw));
  ErrorPtr error(raw);
  if (!reply) return {};
  // The name in the reply has no terminating zero, so its length must be passed.
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

}  // namespace quorin::platform::x11
