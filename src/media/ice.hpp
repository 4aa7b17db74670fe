// ICE records of a session: the ICE servers it was started with, the remote
// candidates the viewer trickles, and how the servers become the WebRTC
// stack's STUN/TURN settings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/read.hpp"
#include "core/result.hpp"

namespace quorin::media {

// One ICE server: an absent username or credential is none, not an empty text.
struct IceServerEntry {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

// A remote candidate as the signaling service delivers it (RTCIceCandidateInit).
struct IceCandidatePayload {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

// The stack's view of the servers: webrtcbin takes one STUN server and any
// number of TURN servers, each TURN URL carrying its credentials.
struct StackIceServers {
  std::optional<std::string> stun_server;  // "stun://host:port"
  std::vector<std::string> turn_servers;   // "turn(s)://user:pass@host:port?transport=..."
  std::vector<std::string> ignored_stun;   // further STUN URLs the stack cannot take (no secrets)
};

// Converts every URL of every entry, in order. A URL that is not a valid STUN or
// TURN URL, or a TURN URL whose entry lacks a username or a credential, is an
// Internal error "new_peer_connection: ..." (the text never carries credentials).
Result<StackIceServers> to_stack_ice_servers(std::span<const IceServerEntry> servers);

}  // namespace quorin::media

template <>
struct quorin::json::Record<quorin::media::IceServerEntry> {
  using T = quorin::media::IceServerEntry;
  static constexpr std::string_view description = "struct IceServerEntry";
  static constexpr auto fields =
      std::make_tuple(json::required("urls", &T::urls), json::optional("username", &T::username),
                      json::optional("credential", &T::credential));
};

template <>
struct quorin::json::Record<quorin::media::IceCandidatePayload> {
  using T = quorin::media::IceCandidatePayload;
  static constexpr std::string_view description = "struct IceCandidatePayload";
  static constexpr auto fields = std::make_tuple(
      json::required("candidate", &T::candidate), json::optional_default("sdpMid", &T::sdp_mid),
      json::optional_default("sdpMLineIndex", &T::sdp_mline_index),
      json::optional_default("usernameFragment", &T::username_fragment));
};
