#include "media/peer.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtphdrext.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <fmt/format.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>

#include "core/log.hpp"
#include "media/capacity_estimate.hpp"
#include "media/key_frame_requests.hpp"
#include "media/playout_delay.hpp"
#include "media/sdp_answer.hpp"
#include "media/stack_warmup.hpp"

namespace quorin::media {
namespace {

constexpr std::string_view kLogTarget = "quorin_agent::session::peer";
// Events wait on the runtime, not on the stack's threads; beyond this many
// undelivered events the viewer is flooding us and further events are dropped.
constexpr std::size_t kMaxEventBacklog = 4096;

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

ElementPtr make_element(const char* factory) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (e != nullptr) gst_object_ref_sink(e);
  return ElementPtr(e);
}

// Waits for a webrtcbin promise on the blocking pool and returns its reply
// (owned by the promise) or the stack's error text.
Task<Result<const GstStructure*, std::string>> await_promise(GstPromise* promise) {
  // Lambdas are named before co_await: GCC 12 destroys a closure temporary of a
  // co_await expression twice.
  auto wait = [promise] { return gst_promise_wait(promise); };
  const GstPromiseResult result = co_await run_blocking(std::move(wait));
  if (result != GST_PROMISE_RESULT_REPLIED)
    co_return fail(std::string("no reply from the WebRTC stack"));
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    GError* raw = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
    ErrorPtr error(raw);
    co_return fail(std::string(error ? error->message : "unknown error"));
  }
  co_return reply;
}

SharedBytes bytes_of(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  return make_shared_bytes(std::vector<std::uint8_t>(p, p + size));
}

}  // namespace

// ---------------------------------------------------------------- data channels

struct DataChannel::Impl {
  GstWebRTCDataChannel* channel;  // one reference
  std::string label;
  GWeakRef webrtc;  // for the SCTP transport's max-message-size

  Impl(GstWebRTCDataChannel* ch, std::string l, GstElement* bin)
      : channel(ch), label(std::move(l)) {
    g_object_ref(channel);
    g_weak_ref_init(&webrtc, bin);
  }
  ~Impl() {
    g_weak_ref_clear(&webrtc);
    g_object_unref(channel);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

const std::string& DataChannel::label() const { return impl_->label; }

std::uint64_t DataChannel::max_message_size() const {
  std::uint64_t size = 65536;  // what every peer accepts (RFC 8831 default)
  auto* bin = static_cast<GstElement*>(g_weak_ref_get(&impl_->webrtc));
  if (bin == nullptr) return size;
  GObject* sctp = nullptr;
  g_object_get(bin, "sctp-transport", &sctp, nullptr);
  if (sctp != nullptr) {
    guint64 value = 0;
    g_object_get(sctp, "max-message-size", &value, nullptr);
    if (value != 0) size = value;
    g_object_unref(sctp);
  }
  g_object_unref(bin);
  return size;
}

Result<void, SendError> DataChannel::send_text(std::string_view text) const {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(impl_->channel, "ready-state", &state, nullptr);
  if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
    return fail(SendError{SendFailure::Closed, "data channel is not open"});
  }
  if (text.size() > max_message_size()) {
    return fail(SendError{SendFailure::TooLarge,
                          fmt::format("message of {} bytes exceeds the peer's limit of {} bytes",
                                      text.size(), max_message_size())});
  }
  const std::string copy(text);
  GError* raw = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(impl_->channel, copy.c_str(), &raw)) {
    ErrorPtr error(raw);
    std::string message = error ? error->message : "send failed";
    const bool too_large = message.find("too large") != std::string::npos;
    return fail(
        SendError{too_large ? SendFailure::TooLarge : SendFailure::Other, std::move(message)});
  }
  return {};
}

void DataChannelSlot::store(DataChannel channel) {
  std::lock_guard lock(mutex_);
  if (!closed_) channel_ = std::move(channel);
}

void DataChannelSlot::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  channel_.reset();
}

bool DataChannelSlot::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::optional<DataChannel> DataChannelSlot::current() const {
  std::lock_guard lock(mutex_);
  return channel_;
}

// ---------------------------------------------------------------- video track

// Until the connection is up a sample would be lost on the way, and the
// connection would then ask for a key frame of its own: instead the track holds
// the last key frame and the pictures after it, and sends them once the
// connection is up, so that the first picture's encode overlaps ICE and DTLS.
constexpr std::size_t kMaxHeldSamples = 30;

struct VideoTrack::Impl {
  GstElement* appsrc = nullptr;  // owned by the pipeline
  std::atomic<bool> ready{false};
  KeyFrameRequests key_frames;

  struct Sample {
    SharedBytes data;
    std::chrono::microseconds duration;
  };
  std::mutex held_mutex;
  bool connected = false;    // under held_mutex
  std::vector<Sample> held;  // under held_mutex; starts with a key frame when not empty

  // `pts`: the running time to give the picture; none: the moment it is pushed.
  Result<void> push(const SharedBytes& data, std::chrono::microseconds duration,
                    std::optional<GstClockTime> pts = std::nullopt) const {
    // The buffer borrows the encoded bytes; the shared owner travels with it.
    auto* owner = new SharedBytes(data);
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(data->data()), data->size(), 0,
        data->size(), owner, [](gpointer p) { delete static_cast<SharedBytes*>(p); });
    GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration.count()) * GST_USECOND;
    if (pts) {
      GST_BUFFER_PTS(buffer) = *pts;
      GST_BUFFER_DTS(buffer) = *pts;
    }
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
    if (flow != GST_FLOW_OK) {
      return fail(AgentError::internal(fmt::format("write_sample: {}", gst_flow_get_name(flow))));
    }
    return {};
  }

  // The running time of the pipeline now; none before it has a clock.
  std::optional<GstClockTime> running_time() const {
    GstClock* clock = gst_element_get_clock(appsrc);
    if (clock == nullptr) return std::nullopt;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(appsrc);
    if (now < base) return std::nullopt;
    return now - base;
  }

  // The connection is up: what was held goes out, or, when nothing that starts
  // a picture was held, the encoder is asked for a key frame. The held pictures
  // go out at once but are stamped a frame apart, ending now: pictures of one
  // time stamp would be one picture to the viewer.
  void on_connected() {
    bool sent_key_frame = false;
    {
      std::lock_guard lock(held_mutex);
      connected = true;
      const std::optional<GstClockTime> now = running_time();
      GstClockTime back = 0;
      for (const auto& sample : held) back += static_cast<GstClockTime>(sample.duration.count());
      back *= GST_USECOND;
      for (const auto& sample : held) {
        back -= static_cast<GstClockTime>(sample.duration.count()) * GST_USECOND;
        std::optional<GstClockTime> pts;
        if (now && *now >= back) pts = *now - back;
        if (!push(sample.data, sample.duration, pts)) break;
        sent_key_frame = true;
      }
      if (!held.empty()) {
        QLOG_DEBUG(kLogTarget, "held pictures sent", log::field("pictures", held.size()),
                   log::field("key_frame_bytes", held.front().data->size()));
      }
      held.clear();
    }
    if (!sent_key_frame) key_frames.connected();
  }
};

Result<void> VideoTrack::write_sample(const EncodedFrame& frame,
                                      std::chrono::microseconds duration) const {
  if (!impl_->ready.load() || !frame.data || frame.data->empty()) return {};
  {
    std::lock_guard lock(impl_->held_mutex);
    if (!impl_->connected) {
      auto& held = impl_->held;
      if (frame.is_keyframe) held.clear();
      // A picture that follows no held key frame cannot be decoded; too many
      // held ones would reach the viewer as a burst: the connection then asks
      // for a key frame instead.
      if (held.size() >= kMaxHeldSamples) {
        held.clear();
      } else if (frame.is_keyframe || !held.empty()) {
        held.push_back(Impl::Sample{frame.data, duration});
      }
      return {};
    }
  }
  return impl_->push(frame.data, duration);
}

bool VideoTrack::take_key_frame_request() const { return impl_->key_frames.take(); }

void VideoTrack::on_key_frame_request(std::function<void()> wake) const {
  impl_->key_frames.on_due(std::move(wake));
}

// ---------------------------------------------------------------- callbacks

namespace {

// What every stack callback needs; shared by the callback registrations.
struct CallbackContext : std::enable_shared_from_this<CallbackContext> {
  CallbackContext(Executor ex, Channel<PeerEvent> ch)
      : strand(asio::make_strand(ex)), events(std::move(ch)) {}

  asio::strand<Executor> strand;
  Channel<PeerEvent> events;
  std::atomic<std::size_t> backlog{0};
  std::shared_ptr<DataChannelSlot> control;
  std::shared_ptr<DataChannelSlot> clipboard;
  std::shared_ptr<VideoTrack::Impl> video;
  GstElement* webrtc = nullptr;  // not owned

  static Task<void> deliver(std::shared_ptr<CallbackContext> self, PeerEvent event) {
    co_await self->events.send(std::move(event));  // false once closed: dropped
    self->backlog.fetch_sub(1);
  }
  static Task<void> finish(std::shared_ptr<CallbackContext> self) {
    co_await self->events.send(peer_event::Closed{});
    self->events.close();
  }

  // Called on the stack's threads: never blocks. The waiting send runs on a
  // strand of the runtime, which keeps the stack's order of events.
  void queue(PeerEvent event) {
    if (backlog.fetch_add(1) >= kMaxEventBacklog) {
      backlog.fetch_sub(1);
      QLOG_WARN(kLogTarget, "peer event backlog full; dropping event");
      return;
    }
    asio::co_spawn(strand, deliver(shared_from_this(), std::move(event)), asio::detached);
  }
};

// One registration's share of the context (GLib user data).
struct ContextRef {
  std::shared_ptr<CallbackContext> ctx;
};
void free_context_ref(gpointer data, GClosure*) { delete static_cast<ContextRef*>(data); }

enum class ChannelRole : std::uint8_t { Input, Control, Clipboard };

struct ChannelContext {
  std::shared_ptr<CallbackContext> ctx;
  ChannelRole role;
  std::atomic<bool> opened{false};
};
void free_channel_context(gpointer data, GClosure*) { delete static_cast<ChannelContext*>(data); }

void queue_message(ChannelContext* c, SharedBytes payload) {
  switch (c->role) {
    case ChannelRole::Input:
      c->ctx->queue(peer_event::InputReceived{std::move(payload)});
      break;
    case ChannelRole::Control:
      c->ctx->queue(peer_event::ControlReceived{std::move(payload)});
      break;
    case ChannelRole::Clipboard:
      c->ctx->queue(peer_event::ClipboardReceived{std::move(payload)});
      break;
  }
}

void queue_opened_once(ChannelContext* c) {
  if (c->role == ChannelRole::Input || c->opened.exchange(true)) return;
  if (c->role == ChannelRole::Control) {
    c->ctx->queue(peer_event::ControlOpened{});
  } else {
    c->ctx->queue(peer_event::ClipboardOpened{});
  }
}

void on_channel_string(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
  const std::size_t size = text != nullptr ? std::strlen(text) : 0;
  queue_message(static_cast<ChannelContext*>(data), bytes_of(text, size));
}

void on_channel_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  gsize size = 0;
  const void* p = bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr;
  queue_message(static_cast<ChannelContext*>(data), bytes_of(p, size));
}

void on_channel_open(GstWebRTCDataChannel*, gpointer data) {
  queue_opened_once(static_cast<ChannelContext*>(data));
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  const auto& ctx = static_cast<ContextRef*>(data)->ctx;
  gchar* raw_label = nullptr;
  g_object_get(channel, "label", &raw_label, nullptr);
  std::string label = raw_label != nullptr ? raw_label : "";
  g_free(raw_label);

  ChannelRole role;
  if (label == "input") {
    role = ChannelRole::Input;
  } else if (label == "control") {
    role = ChannelRole::Control;
  } else if (label == "clipboard") {
    role = ChannelRole::Clipboard;
  } else {
    return;  // not one of ours: neither kept nor read
  }
  // Stored before the open callback exists, so an Opened event always finds
  // the channel in its slot.
  if (role != ChannelRole::Input) {
    auto& slot = role == ChannelRole::Control ? ctx->control : ctx->clipboard;
    slot->store(DataChannel(std::make_shared<DataChannel::Impl>(channel, label, ctx->webrtc)));
  }
  const auto connect = [&](const char* signal, GCallback handler) {
    g_signal_connect_data(channel, signal, handler, new ChannelContext{ctx, role},
                          free_channel_context, GConnectFlags{});
  };
  if (role != ChannelRole::Input) {
    // One context for open so that "already open" and the signal share one flag.
    auto* open_ctx = new ChannelContext{ctx, role};
    g_signal_connect_data(channel, "on-open", G_CALLBACK(on_channel_open), open_ctx,
                          free_channel_context, GConnectFlags{});
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) queue_opened_once(open_ctx);
  }
  connect("on-message-string", G_CALLBACK(on_channel_string));
  connect("on-message-data", G_CALLBACK(on_channel_data));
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
      QLOG_DEBUG(kLogTarget, "peer connected");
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
  QLOG_DEBUG(kLogTarget, "ice connection state",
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

// ---------------------------------------------------------------- connection

namespace {

// The link's capacity as the viewer's transport-wide feedback shows it: fed on
// the RTP session's thread, read by stats().
struct FeedbackEstimate {
  std::mutex mutex;
  CapacityEstimator estimator;
};
using SharedEstimate = std::shared_ptr<FeedbackEstimate>;

}  // namespace

struct PeerConnection::Impl {
  ElementPtr pipeline;
  GstElement* webrtc = nullptr;  // owned by the pipeline
  GstElement* payloader = nullptr;
  // The video's SSRC, fixed before the answer: webrtcbin would otherwise
  // announce SSRC 0 (the payloader picks its own only when data flows), and a
  // browser then binds the track to a stream that never comes.
  guint32 ssrc = 0;
  GstWebRTCRTPTransceiver* transceiver = nullptr;  // one reference
  std::shared_ptr<CallbackContext> ctx;
  std::shared_ptr<VideoTrack::Impl> video;
  SharedEstimate capacity = std::make_shared<FeedbackEstimate>();
  bool feedback_watched = false;  // under `mutex`

  // When the viewer's last RTCP packet arrived (steady clock, ns; 0: never).
  std::shared_ptr<std::atomic<std::int64_t>> viewer_heard =
      std::make_shared<std::atomic<std::int64_t>>(0);

  std::mutex mutex;
  std::optional<OfferSummary> remote_offer;  // the last applied offer
  bool closed = false;
  bool rtcp_watched = false;

  ~Impl() { shut_down(); }

  void shut_down() {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
    }
    if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    // The slots hold channels whose callbacks hold the context: let go of them
    // so that nothing of the connection outlives it.
    if (ctx) {
      ctx->control->close();
      ctx->clipboard->close();
    }
    if (transceiver != nullptr) {
      gst_object_unref(transceiver);
      transceiver = nullptr;
    }
  }
};

PeerConnection::~PeerConnection() {
  if (impl_ && impl_->ctx) impl_->ctx->events.close();
}

Task<void> PeerConnection::close() {
  auto impl = impl_;
  {
    std::lock_guard lock(impl->mutex);
    if (impl->closed) co_return;
  }
  auto stop = [impl] { impl->shut_down(); };
  co_await run_blocking(std::move(stop));
  auto ctx = impl->ctx;
  // Closed goes behind every event already queued; then the queue ends.
  asio::co_spawn(ctx->strand, CallbackContext::finish(ctx), asio::detached);
}

std::optional<std::chrono::steady_clock::time_point> PeerConnection::viewer_last_heard() const {
  const std::int64_t ns = impl_->viewer_heard->load();
  if (ns == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(ns)));
}

namespace {

// Every window of the viewer's transport-wide feedback, as the RTP session
// (bundled: session 0) announces it, goes to the capacity estimate.
void on_twcc_stats(GObject* session, GParamSpec*, gpointer data) {
  GstStructure* twcc = nullptr;
  g_object_get(session, "twcc-stats", &twcc, nullptr);
  if (twcc == nullptr) return;
  FeedbackWindow window;
  gst_structure_get_uint(twcc, "packets-sent", &window.packets_sent);
  gst_structure_get_uint(twcc, "packets-recv", &window.packets_recv);
  gst_structure_get_uint(twcc, "bitrate-sent", &window.bitrate_sent);
  gst_structure_get_uint(twcc, "bitrate-recv", &window.bitrate_recv);
  gint64 delta = 0;
  if (gst_structure_get_int64(twcc, "avg-delta-of-delta", &delta)) window.delta_of_delta = delta;
  gst_structure_free(twcc);
  const auto& estimate = *static_cast<SharedEstimate*>(data);
  std::lock_guard lock(estimate->mutex);
  const std::uint64_t cuts = estimate->estimator.cuts();
  estimate->estimator.on_feedback(window, std::chrono::steady_clock::now());
  if (estimate->estimator.cuts() != cuts) {
    const auto v = estimate->estimator.last_verdict().value_or(CapacityEstimator::Verdict{});
    QLOG_DEBUG(
        kLogTarget, "congestion cut the capacity estimate",
        log::field("estimate_bps",
                   estimate->estimator.estimate_bps(std::chrono::steady_clock::now()).value_or(0)),
        log::field("loss", v.loss), log::field("sent_bps", v.sent_bps),
        log::field("delivered_bps", v.delivered_bps),
        log::field("delta_of_delta_ns", v.delta_of_delta));
  }
}

// Watches the RTP session's feedback windows once it exists (after the first
// description is applied).
void watch_feedback(PeerConnection::Impl& impl) {
  std::lock_guard lock(impl.mutex);
  if (impl.feedback_watched || impl.closed) return;
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(impl.webrtc), "rtpbin");
  if (rtpbin == nullptr) return;
  GstElement* session = nullptr;  // the rtpsession element
  g_signal_emit_by_name(rtpbin, "get-session", 0u, &session);
  gst_object_unref(rtpbin);
  if (session == nullptr) {
    QLOG_DEBUG(kLogTarget, "no RTP session yet; transport-wide feedback not watched");
    return;
  }
  g_signal_connect_data(
      session, "notify::twcc-stats", G_CALLBACK(on_twcc_stats), new SharedEstimate(impl.capacity),
      [](gpointer p, GClosure*) { delete static_cast<SharedEstimate*>(p); }, GConnectFlags{});
  gst_object_unref(session);
  impl.feedback_watched = true;
}

struct HeardRef {
  std::shared_ptr<std::atomic<std::int64_t>> heard;
};
void free_heard_ref(gpointer data, GClosure*) { delete static_cast<HeardRef*>(data); }

void on_receiving_rtcp(GObject*, GstBuffer*, gpointer data) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  static_cast<HeardRef*>(data)->heard->store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// Every RTCP packet of the viewer (receiver reports, feedback) stamps the time:
// ICE here sends keepalives that need no answer, so a viewer that vanished
// shows only as RTCP that stopped. The bundled RTP session is session 0.
void watch_viewer_rtcp(PeerConnection::Impl& impl) {
  {
    std::lock_guard lock(impl.mutex);
    if (impl.rtcp_watched || impl.closed) return;
    impl.rtcp_watched = true;
  }
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(impl.webrtc), "rtpbin");
  if (rtpbin == nullptr) return;
  GObject* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  gst_object_unref(rtpbin);
  if (session == nullptr) {
    QLOG_DEBUG(kLogTarget, "no RTP session to watch the viewer's RTCP on");
    return;
  }
  g_signal_connect_data(session, "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp),
                        new HeardRef{impl.viewer_heard}, free_heard_ref, GConnectFlags{});
  g_object_unref(session);
  QLOG_DEBUG(kLogTarget, "watching the viewer's RTCP");
}

// The transceiver's codec preferences for the viewer's offer: H.264 at the
// offered payload type, with NACK, PLI, FIR, REMB and (when offered)
// transport-wide CC and playout delay.
CapsPtr video_preferences(const OfferedVideo& video, guint32 ssrc) {
  GstCaps* caps = gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "H264",
      "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, video.payload_type, "ssrc",
      G_TYPE_UINT, ssrc, "packetization-mode", G_TYPE_STRING, "1", "rtcp-fb-nack", G_TYPE_BOOLEAN,
      TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE,
      "rtcp-fb-goog-remb", G_TYPE_BOOLEAN, TRUE, nullptr);
  if (video.twcc_extension_id) {
    GstStructure* s = gst_caps_get_structure(caps, 0);
    gst_structure_set(s, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE, nullptr);
    const std::string key = fmt::format("extmap-{}", *video.twcc_extension_id);
    gst_structure_set(s, key.c_str(), G_TYPE_STRING, std::string(kTransportWideCcUri).c_str(),
                      nullptr);
  }
  if (video.playout_delay_extension_id) {
    const std::string key = fmt::format("extmap-{}", *video.playout_delay_extension_id);
    gst_structure_set(gst_caps_get_structure(caps, 0), key.c_str(), G_TYPE_STRING,
                      std::string(kPlayoutDelayUri).c_str(), nullptr);
  }
  return CapsPtr(caps);
}

}  // namespace

Task<Result<SessionDescription>> PeerConnection::answer_offer(std::string sdp) {
  auto impl = impl_;
  using Clock = std::chrono::steady_clock;
  const auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count() / 1000.0;
  };
  const auto started = Clock::now();
  auto summary = summarize_offer(sdp);
  if (!summary.ok()) {
    co_return fail(AgentError::internal(fmt::format("parse offer: {}", summary.error())));
  }
  GstSDPMessage* raw_sdp = nullptr;
  gst_sdp_message_new_from_text(sdp.c_str(), &raw_sdp);
  SdpPtr message(raw_sdp);
  if (!message || gst_sdp_message_medias_len(message.get()) == 0) {
    co_return fail(AgentError::internal("parse offer: session description has no media"));
  }

  // The payloader must use the payload type the viewer offered for H.264: any
  // other value is silently not sent.
  if (summary->video) {
    std::lock_guard lock(impl->mutex);
    if (impl->closed)
      co_return fail(AgentError::internal("set_remote_description: connection closed"));
    g_object_set(impl->payloader, "pt", static_cast<guint>(summary->video->payload_type), nullptr);
    CapsPtr prefs = video_preferences(*summary->video, impl->ssrc);
    g_object_set(impl->transceiver, "codec-preferences", prefs.get(), nullptr);
    g_signal_emit_by_name(impl->payloader, "clear-extensions");
    if (summary->video->twcc_extension_id) {
      GstRTPHeaderExtension* ext =
          gst_rtp_header_extension_create_from_uri(std::string(kTransportWideCcUri).c_str());
      if (ext != nullptr) {
        gst_rtp_header_extension_set_id(ext,
                                        static_cast<guint>(*summary->video->twcc_extension_id));
        g_signal_emit_by_name(impl->payloader, "add-extension", ext);
        gst_object_unref(ext);
      }
    }
    if (summary->video->playout_delay_extension_id) {
      GstRTPHeaderExtension* ext = make_playout_delay_extension();
      gst_rtp_header_extension_set_id(
          ext, static_cast<guint>(*summary->video->playout_delay_extension_id));
      g_signal_emit_by_name(impl->payloader, "add-extension", ext);
      gst_object_unref(ext);
    }
  } else {
    QLOG_WARN(kLogTarget, "offer carries no H.264 video with packetization-mode 1");
  }

  GstWebRTCSessionDescription* offer =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message.release());
  DescriptionPtr offer_owner(offer);
  const auto remote_started = Clock::now();
  const double prepare_ms = ms_since(started);
  {
    PromisePtr promise(gst_promise_new());
    g_signal_emit_by_name(impl->webrtc, "set-remote-description", offer, promise.get());
    auto reply = co_await await_promise(promise.get());
    if (!reply.ok()) {
      co_return fail(
          AgentError::internal(fmt::format("set_remote_description: {}", reply.error())));
    }
  }
  {
    std::lock_guard lock(impl->mutex);
    impl->remote_offer = *summary;
  }

  const double remote_ms = ms_since(remote_started);
  const auto create_started = Clock::now();
  DescriptionPtr answer;
  {
    PromisePtr promise(gst_promise_new());
    g_signal_emit_by_name(impl->webrtc, "create-answer", nullptr, promise.get());
    auto reply = co_await await_promise(promise.get());
    if (!reply.ok()) {
      co_return fail(AgentError::internal(fmt::format("create_answer: {}", reply.error())));
    }
    GstWebRTCSessionDescription* raw = nullptr;
    if (*reply == nullptr ||
        !gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr) ||
        raw == nullptr) {
      co_return fail(AgentError::internal("create_answer: the WebRTC stack gave no answer"));
    }
    answer.reset(raw);
  }
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  SessionDescription result{"answer", text != nullptr ? text : ""};
  g_free(text);
  const double create_ms = ms_since(create_started);
  const auto local_started = Clock::now();
  {
    PromisePtr promise(gst_promise_new());
    g_signal_emit_by_name(impl->webrtc, "set-local-description", answer.get(), promise.get());
    auto reply = co_await await_promise(promise.get());
    if (!reply.ok()) {
      co_return fail(AgentError::internal(fmt::format("set_local_description: {}", reply.error())));
    }
  }
  const double local_ms = ms_since(local_started);
  watch_feedback(*impl);
  if (summary->video) impl->video->ready.store(true);
  watch_viewer_rtcp(*impl);
  QLOG_DEBUG(kLogTarget, "offer answered", log::field("prepare_ms", prepare_ms),
             log::field("set_remote_ms", remote_ms), log::field("create_answer_ms", create_ms),
             log::field("set_local_ms", local_ms), log::field("total_ms", ms_since(started)));
  co_return result;
}

Task<Result<void>> PeerConnection::add_remote_candidate(IceCandidatePayload candidate) {
  auto impl = impl_;
  std::optional<OfferSummary> offer;
  {
    std::lock_guard lock(impl->mutex);
    offer = impl->remote_offer;
  }
  if (!offer) co_return fail(AgentError::internal("add_ice_candidate: no remote description set"));
  // An empty candidate marks the end of the viewer's candidates.
  if (candidate.candidate.empty()) co_return Result<void>{};
  auto line = normalize_candidate(candidate.candidate);
  if (!line.ok())
    co_return fail(AgentError::internal(fmt::format("add_ice_candidate: {}", line.error())));
  const std::uint32_t mline = candidate_mline(*offer, candidate.sdp_mline_index, candidate.sdp_mid);
  if (mline >= offer->mids.size()) {
    co_return fail(AgentError::internal(
        fmt::format("add_ice_candidate: media line {} is not in the offer", mline)));
  }
  g_signal_emit_by_name(impl->webrtc, "add-ice-candidate", static_cast<guint>(mline),
                        line->c_str());
  co_return Result<void>{};
}

Task<Result<PeerStats>> PeerConnection::stats() {
  auto impl = impl_;
  PromisePtr promise(gst_promise_new());
  g_signal_emit_by_name(impl->webrtc, "get-stats", nullptr, promise.get());
  auto reply = co_await await_promise(promise.get());
  if (!reply.ok())
    co_return fail(AgentError::internal(fmt::format("get_stats: {}", reply.error())));
  PeerStats stats;
  if (*reply == nullptr) co_return stats;
  gst_structure_foreach(
      *reply,
      [](GQuark, const GValue* value, gpointer data) -> gboolean {
        if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
        const GstStructure* s = gst_value_get_structure(value);
        auto* out = static_cast<PeerStats*>(data);
        GstWebRTCStatsType type{};
        if (!gst_structure_get_enum(s, "type", GST_TYPE_WEBRTC_STATS_TYPE,
                                    reinterpret_cast<gint*>(&type))) {
          return TRUE;
        }
        if (type == GST_WEBRTC_STATS_OUTBOUND_RTP) {
          guint64 u64 = 0;
          guint u = 0;
          if (gst_structure_get_uint64(s, "bytes-sent", &u64)) out->bytes_sent += u64;
          if (gst_structure_get_uint64(s, "packets-sent", &u64)) out->packets_sent += u64;
          if (gst_structure_get_uint(s, "pli-count", &u)) out->pli_count += u;
          if (gst_structure_get_uint(s, "fir-count", &u)) out->fir_count += u;
          if (gst_structure_get_uint(s, "nack-count", &u)) out->nack_count += u;
        } else if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
          gdouble d = 0;
          gint64 i64 = 0;
          if (gst_structure_get_double(s, "round-trip-time", &d)) out->round_trip_time_s = d;
          if (gst_structure_get_double(s, "fraction-lost", &d)) out->fraction_lost = d;
          if (gst_structure_get_int64(s, "packets-lost", &i64)) out->packets_lost = i64;
        }
        return TRUE;
      },
      &stats);
  {
    std::lock_guard lock(impl->capacity->mutex);
    const auto now = std::chrono::steady_clock::now();
    stats.capacity_bps = impl->capacity->estimator.estimate_bps(now);
    stats.congestion_cuts = impl->capacity->estimator.cuts();
    // Only a current figure: feedback that stopped says nothing about now.
    const auto v = impl->capacity->estimator.last_verdict();
    if (v && now - v->at < std::chrono::seconds(3)) stats.feedback_loss = v->loss;
  }
  co_return stats;
}

Task<Result<SessionDescription>> answer_offer(
    const std::shared_ptr<PeerConnection>& peer_connection, std::string sdp) {
  return peer_connection->answer_offer(std::move(sdp));
}

Task<Result<void>> add_remote_candidate(const std::shared_ptr<PeerConnection>& peer_connection,
                                        IceCandidatePayload candidate) {
  return peer_connection->add_remote_candidate(std::move(candidate));
}

// ---------------------------------------------------------------- rehearsal

namespace {

// What a browser offers: receive-only H.264 and the data channels, bundled.
// Both sections share one transport, as a browser's bundled offer does.
constexpr const char* kRehearsalTransport =
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:rhrs\r\n"
    "a=ice-pwd:rehearsalrehearsalrehear\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:"
    "99\r\n"
    "a=setup:actpass\r\n";

std::string rehearsal_offer() {
  return fmt::format(
      "v=0\r\n"
      "o=- 1 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE 0 1\r\n"
      "a=msid-semantic: WMS\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
      "{0}"
      "a=rtcp:9 IN IP4 0.0.0.0\r\n"
      "a=mid:0\r\n"
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=recvonly\r\n"
      "a=rtcp-mux\r\n"
      "a=rtcp-rsize\r\n"
      "a=rtpmap:102 H264/90000\r\n"
      "a=rtcp-fb:102 goog-remb\r\n"
      "a=rtcp-fb:102 transport-cc\r\n"
      "a=rtcp-fb:102 ccm fir\r\n"
      "a=rtcp-fb:102 nack\r\n"
      "a=rtcp-fb:102 nack pli\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "{0}"
      "a=mid:1\r\n"
      "a=sctp-port:5000\r\n"
      "a=max-message-size:262144\r\n",
      kRehearsalTransport);
}

// libnice sends a connectivity check, the answer to a viewer's check among them,
// only at its pacing timer's ticks (20 ms by default): with one or two candidate
// pairs, as between a viewer and this host, the shortest pace the ICE rules allow
// (5 ms) takes that wait off the connection's start.
void pace_ice_checks(GstElement* webrtc) {
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent != nullptr) {
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "stun-pacing-timer") != nullptr)
        g_object_set(agent, "stun-pacing-timer", 5u, nullptr);
      g_object_unref(agent);
    }
  }
  g_object_unref(ice);
}

}  // namespace

Task<void> rehearse_answer() {
  const auto started = std::chrono::steady_clock::now();
  auto built = co_await build_peer_connection({});
  if (!built) {
    QLOG_DEBUG(kLogTarget, "answer rehearsal failed", log::error(built.error()));
    co_return;
  }
  auto peer = built->first.peer_connection;
  auto answered = co_await peer->answer_offer(rehearsal_offer());
  co_await peer->close();
  if (!answered) {
    QLOG_DEBUG(kLogTarget, "answer rehearsal failed", log::error(answered.error()));
    co_return;
  }
  QLOG_DEBUG(kLogTarget, "answer rehearsed",
             log::field("ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started)
                                  .count()));
}

// ---------------------------------------------------------------- building

Task<Result<std::pair<SessionPeer, Channel<PeerEvent>>>> build_peer_connection(
    std::span<const IceServerEntry> ice_servers) {
  // Normally done at agent start-up; a peer built before that finished (or in a
  // process that never warmed up) waits for it on the blocking pool.
  if (!webrtc_stack_warm()) {
    QLOG_INFO(kLogTarget, "webrtc stack not warmed up yet; the session waits for it");
    co_await run_blocking([] { warm_webrtc_stack(); });
  }
  QUORIN_CO_TRY_ASSIGN(StackIceServers servers, to_stack_ice_servers(ice_servers));
  for (const std::string& ignored : servers.ignored_stun) {
    QLOG_WARN(kLogTarget, "the WebRTC stack takes one STUN server; ignoring another",
              log::field("url", ignored));
  }
  auto ex = co_await asio::this_coro::executor;

  auto impl = std::make_shared<PeerConnection::Impl>();

  impl->pipeline.reset(gst_pipeline_new(nullptr));
  gst_object_ref_sink(impl->pipeline.get());
  ElementPtr webrtc = make_element("webrtcbin");
  ElementPtr appsrc = make_element("appsrc");
  ElementPtr parse = make_element("h264parse");
  ElementPtr pay = make_element("rtph264pay");
  if (!webrtc || !appsrc || !parse || !pay) {
    co_return fail(AgentError::internal(
        "new_peer_connection: GStreamer elements webrtcbin, appsrc, h264parse or rtph264pay are "
        "missing"));
  }

  gst_util_set_object_arg(G_OBJECT(webrtc.get()), "bundle-policy", "max-bundle");
  pace_ice_checks(webrtc.get());
  if (servers.stun_server)
    g_object_set(webrtc.get(), "stun-server", servers.stun_server->c_str(), nullptr);
  for (const std::string& turn : servers.turn_servers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc.get(), "add-turn-server", turn.c_str(), &added);
    if (!added)
      co_return fail(AgentError::internal("new_peer_connection: invalid TURN server URL"));
  }

  CapsPtr h264(gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"));
  g_object_set(appsrc.get(), "caps", h264.get(), "is-live", TRUE, "do-timestamp", TRUE, "format",
               GST_FORMAT_TIME, "max-buffers", static_cast<guint64>(64), nullptr);
  gst_util_set_object_arg(G_OBJECT(appsrc.get()), "leaky-type", "downstream");
  g_object_set(parse.get(), "config-interval", -1, nullptr);
  std::random_device entropy;
  std::uniform_int_distribution<guint32> any_ssrc(1, 0xffffffffu);
  impl->ssrc = any_ssrc(entropy);
  g_object_set(pay.get(), "config-interval", -1, "mtu", kRtpPacketBytes, "ssrc", impl->ssrc,
               nullptr);
  gst_util_set_object_arg(G_OBJECT(pay.get()), "aggregate-mode", "zero-latency");

  gst_bin_add_many(GST_BIN(impl->pipeline.get()), webrtc.get(), appsrc.get(), parse.get(),
                   pay.get(), nullptr);
  impl->webrtc = webrtc.get();
  impl->payloader = pay.get();
  if (!gst_element_link_many(appsrc.get(), parse.get(), pay.get(), nullptr)) {
    co_return fail(AgentError::internal("add_track: cannot link the H.264 source"));
  }
  GstPad* sink = gst_element_request_pad_simple(webrtc.get(), "sink_%u");
  GstPad* pay_src = gst_element_get_static_pad(pay.get(), "src");
  const GstPadLinkReturn linked =
      sink != nullptr ? gst_pad_link(pay_src, sink) : GST_PAD_LINK_REFUSED;
  gst_object_unref(pay_src);
  if (linked != GST_PAD_LINK_OK) {
    if (sink != nullptr) gst_object_unref(sink);
    co_return fail(
        AgentError::internal(fmt::format("add_track: {}", gst_pad_link_get_name(linked))));
  }
  g_object_get(sink, "transceiver", &impl->transceiver, nullptr);
  gst_object_unref(sink);
  if (impl->transceiver == nullptr)
    co_return fail(AgentError::internal("add_track: no transceiver"));
  g_object_set(impl->transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
               "do-nack", TRUE, nullptr);

  auto events = Channel<PeerEvent>(ex, PEER_EVENT_CAPACITY);
  auto video = std::make_shared<VideoTrack::Impl>();
  video->appsrc = appsrc.get();
  impl->video = video;
  auto ctx = std::make_shared<CallbackContext>(ex, events);
  ctx->control = std::make_shared<DataChannelSlot>(ex);
  ctx->clipboard = std::make_shared<DataChannelSlot>(ex);
  ctx->video = video;
  ctx->webrtc = webrtc.get();
  impl->ctx = ctx;

  GstPad* src_pad = gst_element_get_static_pad(appsrc.get(), "src");
  gst_pad_add_probe(src_pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event, video.get(),
                    nullptr);
  gst_object_unref(src_pad);

  connect_ctx(webrtc.get(), "on-ice-candidate", on_ice_candidate, ctx);
  connect_ctx(webrtc.get(), "on-data-channel", on_data_channel, ctx);
  connect_ctx(webrtc.get(), "notify::connection-state", on_connection_state, ctx);
  g_signal_connect(webrtc.get(), "notify::ice-connection-state",
                   G_CALLBACK(on_ice_connection_state), nullptr);

  auto start = [p = impl->pipeline.get()] { return gst_element_set_state(p, GST_STATE_PLAYING); };
  const GstStateChangeReturn started = co_await run_blocking(std::move(start));
  if (started == GST_STATE_CHANGE_FAILURE) {
    co_return fail(AgentError::internal("new_peer_connection: the pipeline did not start"));
  }

  SessionPeer peer;
  peer.peer_connection = std::make_shared<PeerConnection>(impl);
  peer.video_track = std::make_shared<VideoTrack>(video);
  peer.control_channel = ctx->control;
  peer.clipboard_channel = ctx->clipboard;
  co_return std::make_pair(std::move(peer), events);
}

}  // namespace quorin::media
