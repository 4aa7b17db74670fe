/*
 * Each command awaits the manager and turns the outcome into text for the page; only a start can
 * fail, answering the error's display text.
 */
#include "session/session_commands.hpp"

#include "core/json/write.hpp"

namespace quorin::session {

Task<Result<std::string, std::string>> start_session(SessionManager manager, SessionParams params) {
  auto started = co_await manager.start(std::move(params));
  if (!started) co_return fail(started.error().display());
  std::string out = "{\"sessionId\":";
  // write_string supplies the quotes and escapes the id; status_json already yields JSON, so it is
  // appended unquoted.
  json::write_string(out, started->session_id);
  out += ",\"state\":";
  out += status_json(started->state);
  out += '}';
  co_return out;
}

Task<std::string> stop_session(SessionManager manager) {
  co_await manager.stop();
  co_return std::string(R"({"kind":"idle"})");  // a constant, not read back
}

Task<std::string> get_session_status(SessionManager manager) {
  co_return status_json(co_await manager.status_locked());
}

}  // namespace quorin::session
