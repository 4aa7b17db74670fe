#include "media/stack_events.hpp"

#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "media/data_channel.hpp"

namespace quorin::media {

namespace {

// Events wait on the runtime, not on the stack's threads; beyond this many
// undelivered events the viewer is flooding us and further events are dropped.
constexpr std::size_t kMaxEventBacklog = 4096;
// And beyond this many bytes of the viewer's messages held for the session:
// 4,096 messages of up to 1 MiB each would be 4 GiB.
constexpr std::size_t kMaxPayloadBacklog = 16 * 1024 * 1024;

// The viewer's message an event carries, if it carries one.
SharedBytes* payload_of(PeerEvent& event) {
  return std::visit(
      [](auto& e) -> SharedBytes* {
        if constexpr (requires { e.payload; }) {
          return &e.payload;
        } else {
          return nullptr;
        }
      },
      event);
}

}  // namespace

bool CallbackContext::charge(SharedBytes& payload) {
  const std::size_t bytes = payload ? payload->size() : 0;
  PayloadBudget& budget = *payload_budget;
  if (budget.held.fetch_add(bytes) + bytes > kMaxPayloadBacklog) {
    budget.held.fetch_sub(bytes);
    if (!budget.dropping.exchange(true)) {
      QLOG_WARN(kPeerLogTarget, "peer event backlog over its byte budget; dropping messages",
                log::field("budget_bytes", kMaxPayloadBacklog), log::field("message_bytes", bytes));
    }
    return false;
  }
  // The same bytes, counted until the last holder lets go of them.
  payload = SharedBytes(payload.get(), [held = payload, budget = payload_budget,
                                        bytes](const std::vector<std::uint8_t>*) mutable {
    if (budget->held.fetch_sub(bytes) - bytes <= kMaxPayloadBacklog / 2) {
      budget->dropping.store(false);
    }
    held.reset();
  });
  return true;
}

Task<void> CallbackContext::deliver(std::shared_ptr<CallbackContext> self, PeerEvent event) {
  co_await self->events.send(std::move(event));  // false once closed: dropped
  self->backlog.fetch_sub(1);
}

Task<void> CallbackContext::finish(std::shared_ptr<CallbackContext> self) {
  co_await self->events.send(peer_event::Closed{});
  self->events.close();
}

void CallbackContext::queue(PeerEvent event) {
  if (SharedBytes* payload = payload_of(event); payload != nullptr && !charge(*payload)) return;
  if (backlog.fetch_add(1) >= kMaxEventBacklog) {
    backlog.fetch_sub(1);
    QLOG_WARN(kPeerLogTarget, "peer event backlog full; dropping event");
    return;
  }
  asio::co_spawn(strand, deliver(shared_from_this(), std::move(event)), asio::detached);
}

namespace {

// One registration's share of the context (GLib user data).
struct ContextRef {
  std::shared_ptr<CallbackContext> ctx;
};
void free_context_ref(gpointer data, GClosure*) { delete static_cast<ContextRef*>(data); }

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  take_data_channel(static_cast<ContextRef*>(data)->ctx, channel);
}

void on_ice_candidate(GstElement*, guint /*mline*/, gchar* candidate, gpointer data) {
  if (candidate == nullptr || *candidate == '\0') return;  // end of gathering
  std::string_view line(candidate);
  if (line.starts_with("a=")) line.remove_prefix(2);
  LocalCandidateRecord record;
  record.candidate =
      line.starts_with("candidate:") ? std::string(line) : fmt::format("candidate:{}", line);
  record.sdp_mid = std::string();
  record.sdp_mline_index = 0;
  static_cast<ContextRef*>(data)->ctx->queue(peer_event::LocalCandidate{std::move(record)});
}

void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  const auto& ctx = static_cast<ContextRef*>(data)->ctx;
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      QLOG_DEBUG(kPeerLogTarget, "peer connected");
      // Whatever was sent before the transport was up is lost: the viewer needs
      // a key frame to start decoding (one held for it, or a new one).
      ctx->video->on_connected();
      ctx->queue(peer_event::Connected{});
      break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      ctx->queue(peer_event::DisconnectedOrFailed{});
      break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      ctx->queue(peer_event::Closed{});
      break;
    default:
      break;
  }
}

// ICE alone, ahead of DTLS: tells the two apart in a session's start-up.
void on_ice_connection_state(GstElement* webrtc, GParamSpec*, gpointer) {
  GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "ice-connection-state", &state, nullptr);
  const GEnumValue* value = g_enum_get_value(
      static_cast<GEnumClass*>(g_type_class_peek(GST_TYPE_WEBRTC_ICE_CONNECTION_STATE)), state);
  QLOG_DEBUG(kPeerLogTarget, "ice connection state",
             log::display("state", value != nullptr ? value->value_nick : "unknown"));
}

// The RTP session turns the viewer's PLI and FIR into an upstream
// force-key-unit event; it reaches the source pad of our appsrc.
GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM) {
    const GstStructure* s = gst_event_get_structure(event);
    if (s != nullptr && gst_structure_has_name(s, "GstForceKeyUnit")) {
      static_cast<VideoTrack::Impl*>(data)->key_frames.picture_lost();
    }
  }
  return GST_PAD_PROBE_OK;
}

template <class F>
void connect_ctx(GstElement* element, const char* signal, F handler,
                 const std::shared_ptr<CallbackContext>& ctx) {
  g_signal_connect_data(element, signal, G_CALLBACK(handler), new ContextRef{ctx}, free_context_ref,
                        GConnectFlags{});
}

}  // namespace

void connect_stack_events(GstElement* webrtc, GstElement* appsrc,
                          const std::shared_ptr<CallbackContext>& ctx) {
  GstPad* src_pad = gst_element_get_static_pad(appsrc, "src");
  gst_pad_add_probe(src_pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event, ctx->video.get(),
                    nullptr);
  gst_object_unref(src_pad);

  connect_ctx(webrtc, "on-ice-candidate", on_ice_candidate, ctx);
  connect_ctx(webrtc, "on-data-channel", on_data_channel, ctx);
  connect_ctx(webrtc, "notify::connection-state", on_connection_state, ctx);
  g_signal_connect(webrtc, "notify::ice-connection-state", G_CALLBACK(on_ice_connection_state),
                   nullptr);
}

}  // namespace quorin::media
