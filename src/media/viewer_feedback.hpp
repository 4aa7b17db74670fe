// What the viewer reports back over RTCP: its transport-wide feedback, fed to
// the capacity estimate, and the time of its last packet, for liveness.
#pragma once

#include "media/peer_impl.hpp"

namespace quorin::media {

// Watches the RTP session's feedback windows once it exists (after the first
// description is applied).
void watch_feedback(PeerConnection::Impl& impl);

// Every RTCP packet of the viewer (receiver reports, feedback) stamps the time:
// ICE here sends keepalives that need no answer, so a viewer that vanished
// shows only as RTCP that stopped. The bundled RTP session is session 0.
void watch_viewer_rtcp(PeerConnection::Impl& impl);

}  // namespace quorin::media
