/*
 * Brings GStreamer up in two stages, each behind its own once flag. init_gstreamer() runs gst_init
 * and records how long it took; warm_webrtc_stack() goes through it first, then creates and drops
 * a DTLS decoder, logs both timings and raises the warm flag. Either function may be called first,
 * and gst_init is still run once from here.
 */
#include "media/stack_warmup.hpp"

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "core/log.hpp"

namespace quorin::media {
namespace {

constexpr std::string_view kLogTarget = "quorin_agent::session::peer";

std::atomic<bool> warm{false};

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

// Needs no atomic: it is written inside init_once and read after init_gstreamer() has returned,
// and call_once orders the two.
double init_ms = 0;

void init_once() {
  const auto started = std::chrono::steady_clock::now();
  gst_init(nullptr, nullptr);
  init_ms = elapsed_ms(started);
}

void warm_once() {
  init_gstreamer();
  // The DTLS plugin makes the process's certificate when its first decoder
  // element is created and keeps it for every later one.
  const auto certificate_started = std::chrono::steady_clock::now();
  if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr); dtls != nullptr) {
    // A new element carries a floating reference; sinking it makes that reference ours, so the
    // unref frees the element.
    gst_object_unref(gst_object_ref_sink(dtls));
  } else {
    QLOG_WARN(kLogTarget, "the WebRTC stack has no DTLS element; sessions will fail to connect");
  }
  QLOG_INFO(kLogTarget, "webrtc stack ready", log::field("gst_init_ms", static_cast<int>(init_ms)),
            log::field("certificate_ms", static_cast<int>(elapsed_ms(certificate_started))));
  // Also reached when dtlsdec is missing: the flag means the work is over, not that sessions can
  // connect. The release store pairs with the acquire load in webrtc_stack_warm().
  warm.store(true, std::memory_order_release);
}

}  // namespace

void init_gstreamer() {
  static std::once_flag once;
  std::call_once(once, init_once);
}

void warm_webrtc_stack() {
  static std::once_flag once;
  std::call_once(once, warm_once);
}

bool webrtc_stack_warm() { return warm.load(std::memory_order_acquire); }

}  // namespace quorin::media
