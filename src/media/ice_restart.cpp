/*
 * Looks beneath webrtcbin for the libnice agent and stream that carry the bundle, restarts that
 * stream, and prepares what the viewer must be told: the answer's credentials and the local
 * candidates. bundle_stream walks the objects anew on each call and gives none when a link is
 * missing. The credentials given to restart_ice_stream must also go to set_answer_credentials, or
 * the viewer's checks would use a pair the stream does not know.
 */
#include "media/ice_restart.hpp"

#include <nice/agent.h>
#include <openssl/rand.h>

#include <array>
#include <optional>
#include <string_view>

#include "core/runtime.hpp"

namespace quorin::media {
namespace {

// The libnice agent and the id of the stream the bundled transport runs on.
struct NiceStream {
  // Holds a reference of its own, so the agent outlives the calls made on it. An id of 0 means no
  // stream was found, as libnice counts streams from 1.
  std::unique_ptr<NiceAgent, GObjectUnref> agent;
  guint id = 0;
};

// The DTLS transport of the bundle: the video's, else the data channels'.
GstWebRTCDTLSTransport* bundle_dtls_transport(PeerConnection::Impl& impl) {
  // g_object_get adds a reference to each object it returns. The sender and SCTP transport are
  // released here, while the DTLS transport goes to the caller with its reference.
  GstWebRTCDTLSTransport* dtls = nullptr;
  if (impl.transceiver != nullptr) {
    GstWebRTCRTPSender* sender = nullptr;
    g_object_get(impl.transceiver, "sender", &sender, nullptr);
    if (sender != nullptr) {
      g_object_get(sender, "transport", &dtls, nullptr);
      gst_object_unref(sender);
    }
  }
  // Also reached when there is a transceiver but its sender has no transport yet.
  if (dtls == nullptr) {
    GstWebRTCSCTPTransport* sctp = nullptr;
    g_object_get(impl.webrtc, "sctp-transport", &sctp, nullptr);
    if (sctp != nullptr) {
      g_object_get(sctp, "transport", &dtls, nullptr);
      gst_object_unref(sctp);
    }
  }
  return dtls;
}

std::optional<NiceStream> bundle_stream(PeerConnection::Impl& impl) {
  GstWebRTCDTLSTransport* dtls = bundle_dtls_transport(impl);
  if (dtls == nullptr) return std::nullopt;
  GstWebRTCICETransport* ice_transport = nullptr;
  g_object_get(dtls, "transport", &ice_transport, nullptr);
  gst_object_unref(dtls);
  if (ice_transport == nullptr) return std::nullopt;
  NiceStream stream;
  // The transport's source is libnice's nicesrc, bound to the stream.
  if (ice_transport->src != nullptr &&
      g_object_class_find_property(G_OBJECT_GET_CLASS(ice_transport->src), "stream") != nullptr) {
    g_object_get(ice_transport->src, "stream", &stream.id, nullptr);
  }
  gst_object_unref(ice_transport);
  GObject* ice = nullptr;
  g_object_get(impl.webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return std::nullopt;
  NiceAgent* agent = nullptr;
  // Asking GObject for an unknown property only logs a warning, so it is looked up first. Without
  // it the agent stays null and the function returns none.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr)
    g_object_get(ice, "agent", &agent, nullptr);
  g_object_unref(ice);
  // The agent is still a raw pointer here, so this early return has to drop its reference by hand;
  // from the reset on, the handle does it.
  if (agent == nullptr || stream.id == 0) {
    if (agent != nullptr) g_object_unref(agent);
    return std::nullopt;
  }
  stream.agent.reset(agent);
  return stream;
}

}  // namespace

IceCredentials fresh_ice_credentials() {
  // ice-char: ALPHA / DIGIT / "+" / "/"; 64 of them, so a byte's low six bits pick one.
  static constexpr std::string_view kIceChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // One draw serves both texts: the first 32 bytes make the ufrag, the last 32 the password. A
  // byte of 200 gives 200 & 63 = 8, the letter I. As 256 is a multiple of 64, each character is
  // equally likely.
  std::array<unsigned char, 64> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    fatal("random source failed", "RAND_bytes");
  }
  IceCredentials out;
  for (std::size_t i = 0; i < 32; ++i) out.ufrag.push_back(kIceChars[bytes[i] & 63]);
  for (std::size_t i = 32; i < 64; ++i) out.pwd.push_back(kIceChars[bytes[i] & 63]);
  return out;
}

bool restarts_ice(const OfferSummary& previous, const OfferSummary& offer) {
  return offer.ice_ufrag != previous.ice_ufrag || offer.ice_pwd != previous.ice_pwd;
}

Result<void, std::string> restart_ice_stream(PeerConnection::Impl& impl,
                                             const IceCredentials& local,
                                             const OfferSummary& offer) {
  auto stream = bundle_stream(impl);
  if (!stream) return fail(std::string("the ICE stream of the connection is not reachable"));
  if (!nice_agent_restart_stream(stream->agent.get(), stream->id))
    return fail(std::string("libnice refused to restart the stream"));
  // The restart makes credentials of its own (and leaves part of the old
  // ones in them): set whole fresh ones.
  if (!nice_agent_set_local_credentials(stream->agent.get(), stream->id, local.ufrag.c_str(),
                                        local.pwd.c_str()) ||
      !nice_agent_set_remote_credentials(stream->agent.get(), stream->id, offer.ice_ufrag.c_str(),
                                         offer.ice_pwd.c_str())) {
    // The stream has been restarted by now, and the local credentials may be set even though the
    // remote ones were refused, so this error does not mean that nothing changed.
    return fail(std::string("libnice refused the new credentials"));
  }
  return {};
}

void set_answer_credentials(GstSDPMessage* answer, const IceCredentials& local) {
  // Takes the accessors as parameters because session and media attributes have separate GStreamer
  // functions; credentials can stand at either level.
  const auto rewrite = [&](auto attributes_len, auto get, auto replace) {
    for (guint i = 0; i < attributes_len(); ++i) {
      const GstSDPAttribute* attr = get(i);
      const char* value = nullptr;
      if (g_strcmp0(attr->key, "ice-ufrag") == 0) value = local.ufrag.c_str();
      if (g_strcmp0(attr->key, "ice-pwd") == 0) value = local.pwd.c_str();
      if (value == nullptr) continue;
      GstSDPAttribute fresh{};
      // The key is copied before replace clears the old attribute that owns it. The replaced entry
      // then takes over the strings of fresh, which is why they are not freed here.
      gst_sdp_attribute_set(&fresh, attr->key, value);
      replace(i, &fresh);
    }
  };
  rewrite([&] { return gst_sdp_message_attributes_len(answer); },
          [&](guint i) { return gst_sdp_message_get_attribute(answer, i); },
          [&](guint i, GstSDPAttribute* a) { gst_sdp_message_replace_attribute(answer, i, a); });
  for (guint m = 0; m < gst_sdp_message_medias_len(answer); ++m) {
    // The getter returns a const pointer into the answer's own media array. The cast lets the
    // attributes be changed in place, without copying the media section back.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer, m));
    rewrite([&] { return gst_sdp_media_attributes_len(media); },
            [&](guint i) { return gst_sdp_media_get_attribute(media, i); },
            [&](guint i, GstSDPAttribute* a) { gst_sdp_media_replace_attribute(media, i, a); });
  }
}

std::vector<std::string> local_candidate_attributes(PeerConnection::Impl& impl) {
  std::vector<std::string> out;
  auto stream = bundle_stream(impl);
  // An unreachable stream gives the same empty list as a stream without candidates.
  if (!stream) return out;
  // libnice returns a list of copies, so both the list and its candidates are freed below. Only
  // the RTP component is asked for.
  GSList* candidates =
      nice_agent_get_local_candidates(stream->agent.get(), stream->id, NICE_COMPONENT_TYPE_RTP);
  for (GSList* i = candidates; i != nullptr; i = i->next) {
    gchar* line = nice_agent_generate_local_candidate_sdp(stream->agent.get(),
                                                          static_cast<NiceCandidate*>(i->data));
    if (line != nullptr) {
      std::string_view text(line);
      if (text.starts_with("a=")) text.remove_prefix(2);
      // The view points into line, so its text must be copied before line is freed.
      out.emplace_back(text);
      g_free(line);
    }
  }
  g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return out;
}

}  // namespace quorin::media
