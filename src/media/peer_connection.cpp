/*
 * Drives one webrtcbin connection through its life: answering offers, feeding in remote
 * candidates, reading statistics and shutting down. An offer first configures the H.264 payloader
 * and transceiver, then goes through the stack's promises as remote description, answer and local
 * description, and its summary is kept for checking later candidates. After an ICE restart, the
 * caller reports the answer as sent, and the local candidates are then queued as events behind it.
 * State shared with other threads sits in the Impl behind its mutex, which is released before each
 * co_await. Coroutines copy the Impl pointer first, so the state outlives their suspensions.
 */
#include <gst/rtp/gstrtphdrext.h>

#include <fmt/format.h>

#include <boost/asio/detached.hpp>

#include <chrono>
#include <string>

#include "core/log.hpp"
#include "media/data_channel.hpp"
#include "media/gst_promise.hpp"
#include "media/ice_restart.hpp"
#include "media/peer_impl.hpp"
#include "media/playout_delay.hpp"
#include "media/sdp_offer.hpp"
#include "media/viewer_feedback.hpp"

namespace quorin::media {

// Runs its teardown once; a second call finds `closed` set and returns. The lock covers just the
// flag, because going to GST_STATE_NULL waits for the streaming threads, and one of them waiting
// for this mutex would never finish if it were still held.
void PeerConnection::Impl::shut_down() {
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
  }
  // What the stack reports from here on, the data channels' writes that fail
  // as they go among them, belongs to the end.
  if (stack_errors) stack_errors->connection_closing();
  // The pipeline stops before the channel slots are closed and the transceiver is released, so its
  // streaming threads are done before those references go.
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

// Ends the event queue when the handle goes away without close(). This path adds no Closed event.
PeerConnection::~PeerConnection() {
  if (impl_ && impl_->ctx) impl_->ctx->events.close();
}

Task<void> PeerConnection::close() {
  // Keeps the Impl alive across the suspension below, even if the PeerConnection is destroyed
  // meanwhile.
  auto impl = impl_;
  {
    std::lock_guard lock(impl->mutex);
    if (impl->closed) co_return;
  }
  // Stopping the pipeline can block while its threads end, so it runs away from the coroutine's
  // executor.
  co_await run_blocking([impl] { impl->shut_down(); });
  auto ctx = impl->ctx;
  // Closed goes behind every event already queued; then the queue ends.
  asio::co_spawn(ctx->strand, CallbackContext::finish(ctx), asio::detached);
}

std::optional<std::chrono::steady_clock::time_point> PeerConnection::viewer_last_heard() const {
  const std::int64_t ns = impl_->viewer_heard->load();
  // Zero stands for "no RTCP packet yet". Any other value is read as nanoseconds on the steady
  // clock's own time line, so whoever stores it must use that clock.
  if (ns == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(ns)));
}

namespace {

// The transceiver's codec preferences for the viewer's offer: H.264 at the
// offered payload type, with NACK, PLI, FIR, REMB and (when offered)
// transport-wide CC and playout delay.
CapsPtr video_preferences(const OfferedVideo& video, guint32 ssrc) {
  // The argument list is variadic: each value must have exactly the C type its G_TYPE names, and
  // the closing nullptr ends it.
  GstCaps* caps = gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "H264",
      "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, video.payload_type, "ssrc",
      G_TYPE_UINT, ssrc, "packetization-mode", G_TYPE_STRING, "1", "rtcp-fb-nack", G_TYPE_BOOLEAN,
      TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE,
      "rtcp-fb-goog-remb", G_TYPE_BOOLEAN, TRUE, nullptr);
  // The caps were just created and have a single owner, so their structure can be changed in
  // place. An extension is named by a field holding its id: id 3 gives "extmap-3" with the URI as
  // value. The id must be the offered one, as the viewer reads the header extension by it.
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
  // Counts in microseconds and divides, to keep the fraction: 1500 us gives 1.5 ms.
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
  // The parser's return code is not looked at; a null message and one without media lines are both
  // turned away here.
  if (!message || gst_sdp_message_medias_len(message.get()) == 0) {
    co_return fail(AgentError::internal("parse offer: session description has no media"));
  }

  // The payloader must use the payload type the viewer offered for H.264: any
  // other value is silently not sent.
  if (summary->video) {
    // The transceiver is used under the lock and after the `closed` check. shut_down() sets
    // `closed` under the same mutex before it drops the transceiver, so the pointer stays valid
    // for this whole block.
    std::lock_guard lock(impl->mutex);
    if (impl->closed)
      co_return fail(AgentError::internal("set_remote_description: connection closed"));
    g_object_set(impl->payloader, "pt", static_cast<guint>(summary->video->payload_type), nullptr);
    CapsPtr prefs = video_preferences(*summary->video, impl->ssrc);
    g_object_set(impl->transceiver, "codec-preferences", prefs.get(), nullptr);
    // A later offer comes through here again and may number its extensions differently, so those
    // added for the previous offer are removed first.
    g_signal_emit_by_name(impl->payloader, "clear-extensions");
    if (summary->video->twcc_extension_id) {
      GstRTPHeaderExtension* ext =
          gst_rtp_header_extension_create_from_uri(std::string(kTransportWideCcUri).c_str());
      // Null when no installed element handles the URI; the payloader then goes without this
      // extension.
      if (ext != nullptr) {
        // The id has to be set before the extension is added, as the payloader refuses one without
        // an id. The payloader takes its own reference, so ours is dropped afterwards.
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
    // The offer is still answered, so its data channels can come up. `ready` is left untouched
    // further down, so after a first offer like this write_sample() keeps dropping samples.
    QLOG_WARN(kPeerLogTarget, "offer carries no H.264 video with packetization-mode 1");
  }

  // The description takes over the SDP message, hence release(); from here `offer_owner` frees
  // both on each way out.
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
  bool restart = false;
  {
    std::lock_guard lock(impl->mutex);
    // Compared before the stored summary is replaced, since a restart shows only against the
    // previous offer; a first offer has none and so is no restart. The summary is stored after the
    // stack took the offer, so until a first offer is accepted add_remote_candidate() answers with
    // an error.
    restart = impl->remote_offer && restarts_ice(*impl->remote_offer, *summary);
    impl->remote_offer = *summary;
  }
  // See ice_restart.hpp. A stream that cannot restart keeps its path: the
  // session goes on as far as that carries it.
  bool restarted = false;
  if (restart) {
    IceCredentials fresh = fresh_ice_credentials();
    auto done = restart_ice_stream(*impl, fresh, *summary);
    if (done) {
      // What was noted about candidates belongs to the old ICE generation and must not be matched
      // with the new one's.
      impl->learned_candidates->clear();
      std::lock_guard lock(impl->mutex);
      impl->local_ice = std::move(fresh);
      restarted = true;
    } else {
      QLOG_WARN(kPeerLogTarget, "ICE restart failed; the connection keeps its path",
                log::field("reason", done.error()));
    }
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
    // The structure belongs to the promise, while gst_structure_get hands out a copy of the
    // description. `answer` owns that copy and can outlive the promise.
    if (*reply == nullptr ||
        !gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr) ||
        raw == nullptr) {
      co_return fail(AgentError::internal("create_answer: the WebRTC stack gave no answer"));
    }
    answer.reset(raw);
  }
  {
    std::lock_guard lock(impl->mutex);
    // `local_ice` stays set after a restart, so later answers without a restart carry the same
    // credentials until another restart replaces them.
    if (impl->local_ice) set_answer_credentials(answer->sdp, *impl->local_ice);
  }
  advertise_max_message_size(answer->sdp);
  // The text is taken after both edits and from the same message that is set as local description
  // below, so the viewer and the stack see the same answer.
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
  if (restarted) {
    {
      std::lock_guard lock(impl->mutex);
      // Set before the answer is returned, so the caller's answer_sent() is sure to find it.
      impl->announce_candidates = true;
    }
    QLOG_INFO_LIMITED(kPeerLogTarget, "ICE restarted by the viewer's offer");
    impl->ctx->queue(peer_event::IceRestarted{});
  }
  watch_feedback(*impl);
  // Set once the local description is in place: from here on write_sample() no longer drops
  // samples for want of a viewer.
  if (summary->video) impl->video->ready.store(true);
  watch_viewer_rtcp(*impl);
  QLOG_DEBUG(kPeerLogTarget, "offer answered", log::field("prepare_ms", prepare_ms),
             log::field("set_remote_ms", remote_ms), log::field("create_answer_ms", create_ms),
             log::field("set_local_ms", local_ms), log::field("total_ms", ms_since(started)));
  co_return result;
}

void PeerConnection::answer_sent() {
  auto impl = impl_;
  {
    std::lock_guard lock(impl->mutex);
    // Does nothing unless a restart is waiting to be announced. Clearing the flag under the lock
    // makes each restart announce its candidates once, even if this is called twice.
    if (!impl->announce_candidates || impl->closed) return;
    impl->announce_candidates = false;
  }
  // As on-ice-candidate gives them: no mid, m-line 0.
  for (std::string& line : local_candidate_attributes(*impl)) {
    LocalCandidateRecord record;
    record.candidate = std::move(line);
    record.sdp_mid = std::string();
    record.sdp_mline_index = 0;
    impl->ctx->queue(peer_event::LocalCandidate{std::move(record)});
  }
}

Task<Result<void>> PeerConnection::add_remote_candidate(IceCandidatePayload candidate) {
  auto impl = impl_;
  std::optional<OfferSummary> offer;
  {
    std::lock_guard lock(impl->mutex);
    // A copy, so the checks below run without the lock and against one offer, even if a new one
    // arrives meanwhile.
    offer = impl->remote_offer;
  }
  if (!offer) co_return fail(AgentError::internal("add_ice_candidate: no remote description set"));
  // An empty candidate marks the end of the viewer's candidates.
  if (candidate.candidate.empty()) co_return Result<void>{};
  // A late candidate of the generation before an ICE restart has no pair to join.
  if (candidate.username_fragment && !candidate.username_fragment->empty() &&
      !offer->ice_ufrag.empty() && *candidate.username_fragment != offer->ice_ufrag) {
    // Dropping counts as success. With "wxyz" in the last offer, a candidate marked "abcd" ends
    // here; one with no fragment, or an offer without one, goes on.
    QLOG_DEBUG(kPeerLogTarget, "candidate of an earlier ICE generation dropped");
    co_return Result<void>{};
  }
  auto line = normalize_candidate(candidate.candidate);
  if (!line.ok())
    co_return fail(AgentError::internal(fmt::format("add_ice_candidate: {}", line.error())));
  const std::uint32_t mline = candidate_mline(*offer, candidate.sdp_mline_index, candidate.sdp_mid);
  // With two media lines in the offer, 0 and 1 pass and 2 is refused.
  if (mline >= offer->mids.size()) {
    co_return fail(AgentError::internal(
        fmt::format("add_ice_candidate: media line {} is not in the offer", mline)));
  }
  // See ice_learned_candidates.hpp.
  std::optional<CandidateAgain> again;
  if (auto target = candidate_target(*line))
    again = impl->learned_candidates->sent(*target, *line, mline);
  // The signal returns nothing, so Ok means that the candidate was handed over, not that the agent
  // could use it.
  g_signal_emit_by_name(impl->webrtc, "add-ice-candidate", static_cast<guint>(mline),
                        line->c_str());
  if (again) {
    QLOG_DEBUG(kPeerLogTarget,
               "a candidate the ICE agent had learned from a check goes in again, retyped");
    g_signal_emit_by_name(impl->webrtc, "add-ice-candidate", static_cast<guint>(again->mline),
                          again->attribute.c_str());
  }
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
  // No statistics is not an error: the caller gets zero counters and empty optionals, without the
  // capacity estimate.
  if (*reply == nullptr) co_return stats;
  // Visits each field of the reply. Returning TRUE goes on to the next, so entries of other kinds
  // are skipped rather than ending the walk. The lambda must be a plain C callback and cannot
  // capture, so `stats` travels through the data pointer.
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
          // Counters add up over the outbound streams: 1000 and 500 bytes give 1500. A field that
          // is missing adds nothing.
          if (gst_structure_get_uint64(s, "bytes-sent", &u64)) out->bytes_sent += u64;
          if (gst_structure_get_uint64(s, "packets-sent", &u64)) out->packets_sent += u64;
          if (gst_structure_get_uint(s, "pli-count", &u)) out->pli_count += u;
          if (gst_structure_get_uint(s, "fir-count", &u)) out->fir_count += u;
          if (gst_structure_get_uint(s, "nack-count", &u)) out->nack_count += u;
        } else if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
          gdouble d = 0;
          gint64 i64 = 0;
          // These values are replaced, not added: with several entries the last one visited
          // stands. A missing field leaves its optional as it was.
          if (gst_structure_get_double(s, "round-trip-time", &d)) out->round_trip_time_s = d;
          if (gst_structure_get_double(s, "fraction-lost", &d)) out->fraction_lost = d;
          if (gst_structure_get_int64(s, "packets-lost", &i64)) out->packets_lost = i64;
        }
        return TRUE;
      },
      &stats);
  {
    // The capacity comes from our own estimator, not from the reply. Estimate and totals are read
    // under one lock so that they match, and the totals are given only along with an estimate.
    std::lock_guard lock(impl->capacity->mutex);
    const auto now = std::chrono::steady_clock::now();
    stats.capacity_bps = impl->capacity->estimator.estimate_bps(now);
    if (stats.capacity_bps) stats.feedback = impl->capacity->estimator.totals();
  }
  co_return stats;
}

Task<Result<SessionDescription>> answer_offer(
    const std::shared_ptr<PeerConnection>& peer_connection, std::string sdp) {
  // Returns the member's task without waiting for it. The pointer must not be null, and the
  // connection must live until the member's body has copied its Impl pointer.
  return peer_connection->answer_offer(std::move(sdp));
}

Task<Result<void>> add_remote_candidate(const std::shared_ptr<PeerConnection>& peer_connection,
                                        IceCandidatePayload candidate) {
  return peer_connection->add_remote_candidate(std::move(candidate));
}

}  // namespace quorin::media
