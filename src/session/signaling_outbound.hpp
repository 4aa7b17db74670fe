// The agent's side of the signaling protocol. Written compactly, "type" first,
// the members in the protocol's order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "media/peer_events.hpp"

namespace quorin::session {

namespace outbound {
struct RegisterDevice {
  std::string session_id;
};
struct RegisterViewer {
  std::string session_id;
};
struct RegisterResume {
  std::string session_id;
  std::string resume_token;
};
struct Offer {
  std::string session_id;
  std::string sdp;
};
struct Answer {
  std::string session_id;
  std::string sdp;
};
struct IceCandidate {
  std::string session_id;
  media::LocalCandidateRecord candidate;
};
struct Bye {
  std::string session_id;
  std::optional<std::string> reason;  // left out when absent
};
struct ControlTokenInvalid {
  std::string screen_share_id;
  std::string participant_id;
  std::string code;
  std::optional<std::uint64_t> sequence_no;  // left out when absent
};
}  // namespace outbound

using SignalingOutbound =
    std::variant<outbound::RegisterDevice, outbound::RegisterViewer, outbound::RegisterResume,
                 outbound::Offer, outbound::Answer, outbound::IceCandidate, outbound::Bye,
                 outbound::ControlTokenInvalid>;

// The reason of the bye the agent sends when the session is asked to stop.
inline constexpr std::string_view kClientStopReason = "client_stop";

// The text of the one text frame that carries the message.
std::string to_json(const SignalingOutbound& message);

}  // namespace quorin::session
