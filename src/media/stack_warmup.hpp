#pragma once

// The WebRTC stack's one-time start-up: GStreamer's plugin registry and the
// process's DTLS certificate. Both cost hundreds of milliseconds the first
// time (the certificate is made when the first DTLS element is created, which
// webrtcbin does inside the first offer's handling), so the agent pays them at
// start-up, off the main thread, instead of on the first session's path.

namespace quorin::media {

// gst_init alone, idempotent. It registers GLib value transforms, as the
// toolkit's start-up does, and GLib's table of them takes no lock: the main
// thread calls it before the toolkit starts and before warm_webrtc_stack runs
// beside it (the two at once once freed the same block twice).
void init_gstreamer();

// Blocking and idempotent: the first call does the work, concurrent callers
// wait for it, later calls return at once. Safe from any thread.
void warm_webrtc_stack();

// True once warm_webrtc_stack has finished (in any thread).
bool webrtc_stack_warm();

}  // namespace quorin::media
