// Reading the viewer's SDP offer: what the answering side needs to know before
// it hands the offer to the stack (the H.264 payload type to send with, its
// retransmission payload type, the transport-wide congestion-control and
// playout-delay extensions).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quorin::media {

inline constexpr std::string_view kTransportWideCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view kPlayoutDelayUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

struct OfferedVideo {
  std::uint32_t mline = 0;                        // index of the video m-line
  std::string mid;                                // its a=mid, may be empty
  int payload_type = 0;                           // H.264 with packetization-mode=1
  std::string profile_level_id;                   // as offered for that payload type (may be empty)
  std::optional<int> rtx_payload_type;            // a=fmtp:<rtx> apt=<payload_type>
  std::optional<int> twcc_extension_id;           // a=extmap:<id> <transport-wide-cc URI>
  std::optional<int> playout_delay_extension_id;  // a=extmap:<id> <playout-delay URI>
};

struct OfferSummary {
  std::vector<std::string> mids;      // per m-line, "" when absent
  std::optional<OfferedVideo> video;  // none: no H.264 (packetization-mode 1) video offered
};

// Fails with the reason (for "parse offer: {}") when the text is not an SDP
// session description.
Result<OfferSummary, std::string> summarize_offer(std::string_view sdp);

// The m-line index a remote candidate belongs to: its sdpMLineIndex, else the
// m-line whose mid is sdpMid, else 0.
std::uint32_t candidate_mline(const OfferSummary& offer, std::optional<std::uint16_t> mline_index,
                              const std::optional<std::string>& mid);

// Checks the shape of a candidate attribute ("candidate:" optional): foundation,
// component, transport, priority, address, port, "typ", type. Returns the line
// with the "candidate:" prefix, or the reason it is refused.
Result<std::string, std::string> normalize_candidate(std::string_view candidate);

}  // namespace quorin::media
