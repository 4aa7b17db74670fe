// Owning handles for the GStreamer and GLib objects the peer connection holds,
// each released with its own free function.
#pragma once

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API  // webrtcbin's library has no stable API yet
#endif
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>

namespace quorin::media {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct PromiseUnref {
  void operator()(GstPromise* p) const { gst_promise_unref(p); }
};
struct CapsUnref {
  void operator()(GstCaps* c) const { gst_caps_unref(c); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct SdpFree {
  void operator()(GstSDPMessage* m) const { gst_sdp_message_free(m); }
};
struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
using ElementPtr = std::unique_ptr<GstElement, GObjectUnref>;
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using SdpPtr = std::unique_ptr<GstSDPMessage, SdpFree>;
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

// A new element of `factory` with its floating reference sunk; null when the
// factory is not installed.
inline ElementPtr make_element(const char* factory) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (e != nullptr) gst_object_ref_sink(e);
  return ElementPtr(e);
}

}  // namespace quorin::media
