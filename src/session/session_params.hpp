// The start record of a remote session, from the start_session command or the
// session poll, and the poll's rewriting of a signaling URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backend/records.hpp"
#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "media/ice.hpp"

namespace quorin::session {

struct SessionParams {
  std::string session_id;
  std::string signaling_url;
  std::string device_jwt;                    // empty: no `token` query parameter
  std::optional<std::string> connect_token;  // present (even empty): `resumeToken`
  std::vector<media::IceServerEntry> ice_servers;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The `params` argument of start_session (normalised, then read strictly).
json::JsonResult<SessionParams> read_session_params(const json::Value& value);

// The picture a polled session starts with, whatever the backend's session is.
inline constexpr std::uint32_t kPolledBitrateKbps = 2000;
inline constexpr std::uint32_t kPolledFps = 30;
inline constexpr std::uint32_t kPolledWidth = 1280;
inline constexpr std::uint32_t kPolledHeight = 720;

// "https://" -> "wss://", "http://" -> "ws://", ws(s) unchanged, anything else
// a path on the API origin. Prefixes compare case-sensitively; cannot fail.
std::string signaling_ws_url(std::string_view api_base_url, std::string_view signaling_url);

// The start record of a pending session offered by the poll.
SessionParams session_params_from_pending(std::string_view api_base_url,
                                          const backend::PendingSession& pending);

}  // namespace quorin::session

template <>
struct quorin::json::Record<quorin::session::SessionParams> {
  using T = quorin::session::SessionParams;
  static constexpr std::string_view description = "struct SessionParams";
  static constexpr auto fields = std::make_tuple(
      json::required("sessionId", &T::session_id),
      json::required("signalingUrl", &T::signaling_url),
      json::required("deviceJwt", &T::device_jwt),
      json::optional("connectToken", &T::connect_token),
      json::required("iceServers", &T::ice_servers),
      json::required("bitrateKbps", &T::bitrate_kbps), json::required("fps", &T::fps),
      json::required("width", &T::width), json::required("height", &T::height));
};
