#pragma once

// One answer rehearsed at start-up, after warm_webrtc_stack (stack_warmup.hpp):
// webrtcbin sets up its ICE agent, DTLS, SRTP and SCTP parts at a process's
// first offer, which costs tens of milliseconds that would otherwise fall on
// the first session.

#include "core/runtime.hpp"

namespace quorin::media {

// Builds a peer, answers a made-up browser offer (H.264 video and data
// channels) and closes it again, all on this host only. Nothing is sent
// anywhere (no remote candidate is ever added). Logs a failure at debug level;
// a session works without it.
Task<void> rehearse_answer();

}  // namespace quorin::media
