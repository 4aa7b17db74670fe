/*
 * Attaches two listeners to RTP session 0 inside webrtcbin's rtpbin: one feeds transport-wide
 * feedback statistics to the capacity estimator, the other records when RTCP last arrived.
 * watch_feedback() and watch_viewer_rtcp() each connect their handler at most once per peer and do
 * nothing once it is closed. The handlers reach shared state through the shared pointer given to
 * them as user data, not through the peer; the estimator is guarded by its own mutex and the
 * arrival time is atomic.
 */
#include "media/viewer_feedback.hpp"

#include <chrono>

#include "core/log.hpp"

namespace quorin::media {
namespace {

// Every window of the viewer's transport-wide feedback, as the RTP session
// (bundled: session 0) announces it, goes to the capacity estimate.
void on_twcc_stats(GObject* session, GParamSpec*, gpointer data) {
  GstStructure* twcc = nullptr;
  g_object_get(session, "twcc-stats", &twcc, nullptr);
  if (twcc == nullptr) return;
  FeedbackWindow window;
  // A field absent from the structure leaves the window's member at its starting value;
  // delta_of_delta is assigned only when the statistic is present.
  gst_structure_get_uint(twcc, "packets-sent", &window.packets_sent);
  gst_structure_get_uint(twcc, "packets-recv", &window.packets_recv);
  gst_structure_get_uint(twcc, "bitrate-sent", &window.bitrate_sent);
  gst_structure_get_uint(twcc, "bitrate-recv", &window.bitrate_recv);
  gint64 delta = 0;
  if (gst_structure_get_int64(twcc, "avg-delta-of-delta", &delta)) window.delta_of_delta = delta;
  // g_object_get returned a copy that we own, and everything needed from it is now in the window.
  gst_structure_free(twcc);
  const auto& estimate = *static_cast<SharedEstimate*>(data);
  std::lock_guard lock(estimate->mutex);
  // Comparing the counter before and after, under one lock, shows whether this very window caused
  // a cut: 4 then 5 is logged, 4 then 4 is not.
  const std::uint64_t cuts = estimate->estimator.cuts();
  estimate->estimator.on_feedback(window, std::chrono::steady_clock::now());
  if (estimate->estimator.cuts() != cuts) {
    const auto v = estimate->estimator.last_verdict().value_or(CapacityEstimator::Verdict{});
    QLOG_DEBUG(
        kPeerLogTarget, "congestion cut the capacity estimate",
        log::field("estimate_bps",
                   estimate->estimator.estimate_bps(std::chrono::steady_clock::now()).value_or(0)),
        log::field("loss", v.loss), log::field("sent_bps", v.sent_bps),
        log::field("delivered_bps", v.delivered_bps),
        log::field("delta_of_delta_ns", v.delta_of_delta));
  }
}

// Keeps the atomic alive while the handler is connected; free_heard_ref drops this share when GLib
// destroys the closure.
struct HeardRef {
  std::shared_ptr<std::atomic<std::int64_t>> heard;
};
void free_heard_ref(gpointer data, GClosure*) { delete static_cast<HeardRef*>(data); }

void on_receiving_rtcp(GObject*, GstBuffer*, gpointer data) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // Nanoseconds on the steady clock, so the value compares only with other steady_clock readings,
  // not with wall time.
  static_cast<HeardRef*>(data)->heard->store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace

void watch_feedback(PeerConnection::Impl& impl) {
  // Held until the handler is connected, so two callers cannot both attach one. The flag is set
  // last: a call that finds no session yet leaves it clear, and a later call can try again.
  std::lock_guard lock(impl.mutex);
  if (impl.feedback_watched || impl.closed) return;
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(impl.webrtc), "rtpbin");
  if (rtpbin == nullptr) return;
  GstElement* session = nullptr;  // the rtpsession element
  g_signal_emit_by_name(rtpbin, "get-session", 0u, &session);
  gst_object_unref(rtpbin);
  if (session == nullptr) {
    QLOG_DEBUG(kPeerLogTarget, "no RTP session yet; transport-wide feedback not watched");
    return;
  }
  // The heap-allocated copy of the shared pointer belongs to the closure, whose destroy callback
  // deletes it.
  g_signal_connect_data(
      session, "notify::twcc-stats", G_CALLBACK(on_twcc_stats), new SharedEstimate(impl.capacity),
      [](gpointer p, GClosure*) { delete static_cast<SharedEstimate*>(p); }, GConnectFlags{});
  gst_object_unref(session);
  impl.feedback_watched = true;
}

void watch_viewer_rtcp(PeerConnection::Impl& impl) {
  {
    // Test and set happen under one lock, so a single caller gets past; the lock is released
    // before rtpbin is queried.
    std::lock_guard lock(impl.mutex);
    if (impl.rtcp_watched || impl.closed) return;
    impl.rtcp_watched = true;
  }
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(impl.webrtc), "rtpbin");
  if (rtpbin == nullptr) return;
  GObject* session = nullptr;
  // Asks for the internal session object, which emits on-receiving-rtcp, rather than the element
  // that get-session returns. The reference received is ours to drop.
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  gst_object_unref(rtpbin);
  if (session == nullptr) {
    QLOG_DEBUG(kPeerLogTarget, "no RTP session to watch the viewer's RTCP on");
    return;
  }
  g_signal_connect_data(session, "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp),
                        new HeardRef{impl.viewer_heard}, free_heard_ref, GConnectFlags{});
  g_object_unref(session);
  QLOG_DEBUG(kPeerLogTarget, "watching the viewer's RTCP");
}

}  // namespace quorin::media
