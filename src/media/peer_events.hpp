// What the peer connection's callbacks hand to the session's event loop. The
// callbacks run on the WebRTC stack's threads; they only build one of these and
// queue it (bounded, PEER_EVENT_CAPACITY, with a backlog bounded in events and
// in the viewer's payload bytes), all the handling happens in the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "core/json/read.hpp"
#include "media/bytes.hpp"

namespace quorin::media {

inline constexpr std::size_t PEER_EVENT_CAPACITY = 64;

// A local candidate as the agent sends it to the viewer: "candidate:" and the
// attribute value, sdpMid present and empty, sdpMLineIndex 0, no username fragment.
struct LocalCandidateRecord {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

namespace peer_event {
struct InputReceived {
  SharedBytes payload;
};
struct ControlOpened {};
struct ControlReceived {
  SharedBytes payload;
};
struct ClipboardOpened {};
struct ClipboardReceived {
  SharedBytes payload;
};
// The connection reached "connected" (first time, or again after a loss).
struct Connected {};
struct DisconnectedOrFailed {};
// The viewer's offer restarted ICE: a new ICE phase on the same connection.
struct IceRestarted {};
struct Closed {};
struct LocalCandidate {
  LocalCandidateRecord candidate;
};
// Not from the stack: the session's own liveness timer queues it when the
// viewer is due to be looked at, so that its event loop only ever receives.
struct LivenessLook {};
}  // namespace peer_event

using PeerEvent =
    std::variant<peer_event::InputReceived, peer_event::ControlOpened, peer_event::ControlReceived,
                 peer_event::ClipboardOpened, peer_event::ClipboardReceived,
                 peer_event::DisconnectedOrFailed, peer_event::Closed, peer_event::LocalCandidate,
                 peer_event::Connected, peer_event::IceRestarted, peer_event::LivenessLook>;

}  // namespace quorin::media

template <>
struct quorin::json::Record<quorin::media::LocalCandidateRecord> {
  using T = quorin::media::LocalCandidateRecord;
  static constexpr std::string_view description = "struct LocalCandidateRecord";
  static constexpr auto fields = std::make_tuple(
      json::required("candidate", &T::candidate), json::optional("sdpMid", &T::sdp_mid),
      json::optional("sdpMLineIndex", &T::sdp_mline_index),
      json::optional("usernameFragment", &T::username_fragment));
};
