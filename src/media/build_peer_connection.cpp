#include <gst/gst.h>
#include <nice/agent.h>

#include <fmt/format.h>

#include <random>
#include <string>

#include "core/log.hpp"
#include "media/peer.hpp"
#include "media/peer_impl.hpp"
#include "media/stack_events.hpp"
#include "media/stack_warmup.hpp"

namespace quorin::media {
namespace {

// The session's ICE agent (libnice, inside webrtcbin), set up before it gathers:
//  - libnice sends a connectivity check, the answer to a viewer's check among
//    them, only at its pacing timer's ticks (20 ms by default): with one or two
//    candidate pairs, as between a viewer and this host, the shortest pace the
//    ICE rules allow (5 ms) takes that wait off the connection's start;
//  - its UPnP is on by default: it would listen for SSDP on every interface,
//    fetch any description a LAN host announces and ask the gateway to forward
//    every ICE port from the Internet, permanently. TURN covers NAT instead;
//  - libnice gives a STUN transaction 2 s (sent at 0, 0.5 and 1.5 s), a TURN
//    allocation too, also over TCP or TLS, where that time has to cover the
//    connect and the TLS handshake as well: on a loaded machine it did not,
//    the relay was dropped and a viewer reachable only through relays never
//    connected. Five transmissions wait 9.5 s (0.5 s, doubling, the last
//    wait halved): half the session's time for a connection, the other half
//    left for the checks and DTLS. A viewer no check reaches still fails ICE
//    as soon as before (about 6 s after the answer, SessionDeadlineTest);
//  - the viewer candidates it learns from checks are watched, and its relay
//    candidates, for a candidate it would otherwise leave unpaired with the
//    relay (see ice_learned_candidates.hpp).
constexpr guint kStunTransmissions = 5;

// What libnice's handler of the candidates it learns needs (see
// ice_learned_candidates.hpp): the connection, which it does not keep alive.
struct LearnedHandler {
  GWeakRef webrtc;
  std::shared_ptr<LearnedCandidates> learned;

  LearnedHandler(GstElement* element, std::shared_ptr<LearnedCandidates> l)
      : learned(std::move(l)) {
    g_weak_ref_init(&webrtc, element);
  }
  ~LearnedHandler() { g_weak_ref_clear(&webrtc); }
  LearnedHandler(const LearnedHandler&) = delete;
  LearnedHandler& operator=(const LearnedHandler&) = delete;
};

// libnice's "new-remote-candidate-full", on its own thread, after it let go of
// its lock.
void on_remote_candidate_learned(NiceAgent*, NiceCandidate* candidate, gpointer data) {
  if (candidate == nullptr || candidate->type != NICE_CANDIDATE_TYPE_PEER_REFLEXIVE) return;
  auto* handler = static_cast<LearnedHandler*>(data);
  gchar address[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&candidate->addr, address);
  const CandidateTarget target{
      candidate->component_id, candidate->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp",
      address, static_cast<std::uint16_t>(nice_address_get_port(&candidate->addr))};
  auto again = handler->learned->learned(target);
  if (!again) return;
  auto* webrtc = static_cast<GstElement*>(g_weak_ref_get(&handler->webrtc));
  if (webrtc == nullptr) return;
  QLOG_DEBUG(kPeerLogTarget,
             "a candidate the ICE agent learned from a check goes in again, retyped");
  g_signal_emit_by_name(webrtc, "add-ice-candidate", static_cast<guint>(again->mline),
                        again->attribute.c_str());
  gst_object_unref(webrtc);
}

// libnice's "new-candidate-full" (a local candidate), queued in the same order
// as the candidates it learns.
void on_local_candidate(NiceAgent*, NiceCandidate* candidate, gpointer data) {
  if (candidate == nullptr || candidate->type != NICE_CANDIDATE_TYPE_RELAYED) return;
  static_cast<LearnedHandler*>(data)->learned->relay_gathered(candidate->component_id);
}

void configure_ice_agent(GstElement* webrtc, const std::shared_ptr<LearnedCandidates>& learned) {
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  GObject* agent = nullptr;
  if (ice != nullptr && g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr)
    g_object_get(ice, "agent", &agent, nullptr);
  if (ice != nullptr) g_object_unref(ice);
  if (agent == nullptr) {
    QLOG_WARN(kPeerLogTarget,
              "the ICE agent is out of reach; its UPnP and pacing stay as they are");
    return;
  }
  GObjectClass* agent_class = G_OBJECT_GET_CLASS(agent);
  if (g_object_class_find_property(agent_class, "stun-pacing-timer") != nullptr)
    g_object_set(agent, "stun-pacing-timer", 5u, nullptr);
  if (g_object_class_find_property(agent_class, "upnp") != nullptr)
    g_object_set(agent, "upnp", FALSE, nullptr);
  if (g_object_class_find_property(agent_class, "stun-max-retransmissions") != nullptr)
    g_object_set(agent, "stun-max-retransmissions", kStunTransmissions, nullptr);
  if (NICE_IS_AGENT(agent)) {
    const auto release = [](gpointer data, GClosure*) {
      delete static_cast<LearnedHandler*>(data);
    };
    g_signal_connect_data(agent, "new-candidate-full", G_CALLBACK(on_local_candidate),
                          new LearnedHandler(webrtc, learned), release, GConnectFlags{});
    g_signal_connect_data(agent, "new-remote-candidate-full",
                          G_CALLBACK(on_remote_candidate_learned),
                          new LearnedHandler(webrtc, learned), release, GConnectFlags{});
  }
  g_object_unref(agent);
}

// Nothing else reads the pipeline's bus, and a message left there holds the
// element or pad that posted it: every state change and every streaming
// thread's start and end (a data channel's among them) would pile up for the
// session's life. Errors go to the connection's error log; every message is
// dropped as it is posted.
GstBusSyncReply drop_bus_message(GstBus*, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* raw = nullptr;
    gst_message_parse_error(message, &raw, nullptr);
    ErrorPtr error(raw);
    GstObject* source = GST_MESSAGE_SRC(message);
    GstElementFactory* factory = source != nullptr && GST_IS_ELEMENT(source)
                                     ? gst_element_get_factory(GST_ELEMENT(source))
                                     : nullptr;
    const char* kind =
        factory != nullptr ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
    const auto& log = *static_cast<std::shared_ptr<StackErrorLog>*>(data);
    log->report(StackError{GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "",
                           error ? error->message : "",
                           kind != nullptr && std::string_view(kind).starts_with("sctp")});
  }
  gst_message_unref(message);  // a handler that drops a message owns it
  return GST_BUS_DROP;
}

void delete_error_log(gpointer data) { delete static_cast<std::shared_ptr<StackErrorLog>*>(data); }

// The stack's retransmission sender keeps the last 500 packets: at the higher
// profiles' bitrates about 0.3 s, two large frames. A viewer asks again for a
// packet lost again (Chromium every 100 ms, ten times at most), and a request
// that finds nothing to resend costs a key frame. It keeps the last second.
constexpr guint kRetransmissionHistoryMs = 1000;

void keep_retransmission_history(GstBin*, GstBin*, GstElement* element, gpointer) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr || g_strcmp0(GST_OBJECT_NAME(factory), "rtprtxsend") != 0) return;
  g_object_set(element, "max-size-packets", 0u, "max-size-time", kRetransmissionHistoryMs, nullptr);
  QLOG_DEBUG(kPeerLogTarget, "retransmission history set",
             log::field("ms", static_cast<std::uint64_t>(kRetransmissionHistoryMs)));
}

}  // namespace

Task<Result<std::pair<SessionPeer, Channel<PeerEvent>>>> build_peer_connection(
    std::span<const IceServerEntry> ice_servers, MessageJoiners joiners) {
  // Normally done at agent start-up; a peer built before that finished (or in a
  // process that never warmed up) waits for it on the blocking pool.
  if (!webrtc_stack_warm()) {
    QLOG_INFO(kPeerLogTarget, "webrtc stack not warmed up yet; the session waits for it");
    co_await run_blocking([] { warm_webrtc_stack(); });
  }
  QUORIN_CO_TRY_ASSIGN(StackIceServers servers, to_stack_ice_servers(ice_servers));
  for (const std::string& ignored : servers.ignored_stun) {
    QLOG_WARN(kPeerLogTarget, "the WebRTC stack takes one STUN server; ignoring another",
              log::field("url", ignored));
  }
  auto ex = co_await asio::this_coro::executor;

  auto impl = std::make_shared<PeerConnection::Impl>();

  impl->pipeline.reset(gst_pipeline_new(nullptr));
  gst_object_ref_sink(impl->pipeline.get());
  {
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(impl->pipeline.get()));
    impl->stack_errors = std::make_shared<StackErrorLog>(ex);
    gst_bus_set_sync_handler(bus, drop_bus_message,
                             new std::shared_ptr<StackErrorLog>(impl->stack_errors),
                             delete_error_log);
    gst_object_unref(bus);
  }
  g_signal_connect(impl->pipeline.get(), "deep-element-added",
                   G_CALLBACK(keep_retransmission_history), nullptr);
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
  configure_ice_agent(webrtc.get(), impl->learned_candidates);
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
  ctx->joiners = std::move(joiners);
  impl->ctx = ctx;

  connect_stack_events(webrtc.get(), appsrc.get(), ctx);

  const GstStateChangeReturn started = co_await run_blocking(
      [p = impl->pipeline.get()] { return gst_element_set_state(p, GST_STATE_PLAYING); });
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
