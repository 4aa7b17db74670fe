// The bodies of the session commands of the page's bridge: each answers the
// JSON text the page receives, or the failure text. The dispatcher reads the
// arguments (the `params` record) before calling them.
#pragma once

#include <string>

#include "core/result.hpp"
#include "session/manager.hpp"

namespace quorin::session {

// {"sessionId":"…","state":{"kind":"connecting","session_id":"…"}}, or the
// refusal's display text "internal: session already in state …".
Task<Result<std::string, std::string>> start_session(SessionManager manager, SessionParams params);

// The stop sequence; always {"kind":"idle"}.
Task<std::string> stop_session(SessionManager manager);

// The status JSON, read under the manager's lock.
Task<std::string> get_session_status(SessionManager manager);

}  // namespace quorin::session
