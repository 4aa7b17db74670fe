/*
 * Turns outside data into SessionParams: JSON is normalized and then decoded, while a pending
 * session is copied field by field, its signaling URL resolved to a WebSocket one against the API
 * base.
 */
#include "session/session_params.hpp"

namespace quorin::session {

json::JsonResult<SessionParams> read_session_params(const json::Value& value) {
  return json::from_value<SessionParams>(json::normalized(value));
}

std::string signaling_ws_url(std::string_view api_base_url, std::string_view s) {
  if (s.starts_with("https://")) return "wss://" + std::string(s.substr(8));
  if (s.starts_with("http://")) return "ws://" + std::string(s.substr(7));
  if (s.starts_with("ws://") || s.starts_with("wss://")) return std::string(s);

  // With no known scheme, s is taken as a path under the API base. Trailing slashes go first, so a
  // base ending in two slashes joins "room" and "/room" alike, with a single slash.
  std::string_view trimmed = api_base_url;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string base;
  if (trimmed.starts_with("https://")) {
    base = "wss://" + std::string(trimmed.substr(8));
  } else if (trimmed.starts_with("http://")) {
    base = "ws://" + std::string(trimmed.substr(7));
  } else {
    base = std::string(trimmed);
  }
  if (!s.starts_with('/')) base.push_back('/');
  base += s;
  return base;
}

SessionParams session_params_from_pending(std::string_view api_base_url,
                                          const backend::PendingSession& pending) {
  SessionParams params;
  params.session_id = pending.sessionId;
  params.signaling_url = signaling_ws_url(api_base_url, pending.signalingUrl);
  params.connect_token = pending.connectToken;
  params.ice_servers.reserve(pending.iceServers.size());
  for (const auto& server : pending.iceServers) {
    params.ice_servers.push_back({server.urls, server.username, server.credential});
  }
  // Media settings come from fixed constants here, not from the pending session.
  params.bitrate_kbps = kPolledBitrateKbps;
  params.fps = kPolledFps;
  params.width = kPolledWidth;
  params.height = kPolledHeight;
  return params;
}

}  // namespace quorin::session
