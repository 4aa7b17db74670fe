/*
 * Sorts one inbound message by visiting its variant: the overloads for room, control, multi-stream
 * and recording messages log it, update the shared records and answer true, and a template catches
 * the rest and answers false. A record's refusal is logged and goes no further, so the caller
 * learns only whether the message was taken, not whether it had an effect. Messages are visited in
 * place, and some handlers move texts out of them, so a handled message must not be read again. At
 * a session's end the same records are emptied in one call.
 */
#include "session/room_messages.hpp"

#include <optional>
#include <string>

#include "core/log.hpp"

namespace quorin::session {

namespace {

constexpr std::string_view kTarget = "quorin_agent::session::manager";

// An absent value is logged as the word none, so the field is present in the log line either way.
log::Field optional_text(std::string_view name, const std::optional<std::string>& value) {
  return value ? log::field(name, *value) : log::display(name, "none");
}

log::Field uuid_field(std::string_view name, const Uuid& id) {
  return log::display(name, id.to_string());
}

// Lives for one visit and holds the context by reference. It has no state of its own: what must
// last from one message to the next is in the records the context points to.
struct Handler {
  const RoomMessageContext& ctx;

  // Built anew for each use over the context's two shared objects, so the grant state is theirs
  // and not this temporary's.
  ControlGrantRegistry grant_registry() const {
    return ControlGrantRegistry{ctx.control_grants, ctx.control_watermarks};
  }

  // The session messages belong to the run loop.
  template <class M>
  bool operator()(M&) const {
    // A non-template overload wins on an exact match, so only message types without one below
    // arrive here. A type newly added to the variant therefore goes to the run loop until it gets
    // its own overload.
    return false;
  }

  bool operator()(inbound::RoomJoined& m) const {
    QLOG_INFO_LIMITED(kTarget, "joined meeting room", log::field("room_id", m.room_id),
                      log::field("participant_id", m.participant_id));
    return true;
  }
  bool operator()(inbound::RoomParticipantLeft& m) const {
    QLOG_INFO_LIMITED(kTarget, "participant left room", log::field("room_id", m.room_id),
                      log::field("participant_id", m.participant_id));
    return true;
  }
  bool operator()(inbound::ScreenShareStart& m) const {
    QLOG_INFO_LIMITED(kTarget, "screen share started", log::field("room_id", m.room_id),
                      log::field("screen_share_id", m.screen_share_id),
                      log::field("participant_id", m.participant_id));
    return true;
  }
  bool operator()(inbound::ScreenShareStop& m) const {
    QLOG_INFO_LIMITED(kTarget, "screen share stopped", log::field("room_id", m.room_id),
                      log::field("screen_share_id", m.screen_share_id),
                      log::field("reason", m.reason));
    // Called with the share's id alone, as for a revoke below: neither message has a sequence
    // number checked before the share is forgotten.
    grant_registry().control_grant_forget(m.screen_share_id);
    return true;
  }
  bool operator()(inbound::ControlRequest& m) const {
    QLOG_INFO_LIMITED(kTarget, "control requested",
                      log::field("screen_share_id", m.screen_share_id),
                      log::field("requester_participant_id", m.requester_participant_id));
    return true;
  }
  bool operator()(inbound::ControlGrant& m) const {
    QLOG_INFO_LIMITED(
        kTarget, "control grant received", log::field("screen_share_id", m.screen_share_id),
        log::field("participant_id", m.participant_id),
        log::field("fencing_version", m.fencing_version), log::field("sequence_no", m.sequence_no),
        log::field("ttl_seconds", m.ttl_seconds));
    // Each verdict only picks the log line. A stale or dropped grant still counts as handled, so
    // the run loop does not see it.
    switch (grant_registry().control_grant_advance(m.screen_share_id, m.sequence_no)) {
      case GrantVerdict::Accepted:
        QLOG_DEBUG(kTarget, "control_grant accepted (watermark advanced)",
                   log::field("screen_share_id", m.screen_share_id),
                   log::field("participant_id", m.participant_id));
        break;
      case GrantVerdict::Stale:
        QLOG_WARN(kTarget, "control_grant rejected: stale sequence_no",
                  log::field("screen_share_id", m.screen_share_id),
                  log::field("participant_id", m.participant_id),
                  log::field("sequence_no", m.sequence_no));
        break;
      case GrantVerdict::OverLimit:
        // The verdict does not say whether the number of shares or the id's length was over, so
        // both limits are logged, and the id goes through shown_id in case its length was the
        // cause.
        QLOG_WARN(kTarget, "control_grant dropped: screen-share limit reached",
                  log::field("screen_share_id", shown_id(m.screen_share_id)),
                  log::field("max_screen_shares", kMaxScreenShares),
                  log::field("max_id_bytes", kMaxScreenShareIdBytes));
        break;
    }
    return true;
  }
  bool operator()(inbound::ControlRevoke& m) const {
    QLOG_INFO_LIMITED(kTarget, "control revoked", log::field("screen_share_id", m.screen_share_id),
                      log::field("reason", m.reason));
    grant_registry().control_grant_forget(m.screen_share_id);
    return true;
  }
  bool operator()(inbound::MultiStreamOffer& m) const {
    QLOG_INFO_LIMITED(kTarget, "multi_stream_offer received", log::field("room_id", m.room_id),
                      log::field("participant_id", m.participant_id));
    // The participant id alone is the key; the room id goes no further than the log. The SDP is
    // moved into the registry, so m.sdp must not be used afterwards, not even when the offer is
    // refused.
    if (auto r = ctx.multi_streams->apply_remote_offer(m.participant_id, std::move(m.sdp)); !r) {
      QLOG_WARN(kTarget, "multi_stream_offer apply failed", log::error(r.error()));
    }
    return true;
  }
  bool operator()(inbound::MultiStreamAnswer& m) const {
    QLOG_INFO_LIMITED(kTarget, "multi_stream_answer received", log::field("room_id", m.room_id),
                      log::field("participant_id", m.participant_id));
    if (auto r = ctx.multi_streams->apply_remote_answer(m.participant_id, std::move(m.sdp)); !r) {
      QLOG_WARN(kTarget, "multi_stream_answer apply failed", log::error(r.error()));
    }
    return true;
  }
  bool operator()(inbound::MultiStreamIce& m) const {
    QLOG_DEBUG(kTarget, "multi_stream_ice received", log::field("room_id", m.room_id),
               log::field("participant_id", m.participant_id));
    // The candidate is moved, as the SDP texts are. At the participant's limit of 64 the new one
    // is refused and the earlier ones stay.
    if (auto r = ctx.multi_streams->multi_stream_push(m.participant_id, std::move(m.candidate));
        !r) {
      QLOG_WARN(kTarget, "multi_stream_ice apply failed", log::error(r.error()));
    }
    return true;
  }
  bool operator()(inbound::RecordingStart& m) const {
    QLOG_INFO_LIMITED(kTarget, "recording.start signaling",
                      uuid_field("recording_id", m.recording_id),
                      log::field("segment_ms", m.segment_ms));
    // An endpoint missing from the message is passed on as an empty string. The recording id is
    // copied rather than given away, because the refusal path below needs it again.
    recording::StartParams params{m.recording_id,
                                  std::move(m.session_id),
                                  m.segment_ms,
                                  m.segment_url_endpoint.value_or(""),
                                  m.segment_ack_endpoint.value_or(""),
                                  m.finalize_endpoint.value_or("")};
    if (auto r = ctx.recording->start(std::move(params)); !r) {
      QLOG_WARN(kTarget, "recording.start rejected", uuid_field("recording_id", m.recording_id),
                log::field("reason", r.error()));
      // A refused start is also entered in the recording state with its reason; the log line alone
      // would leave the state without it.
      ctx.recording->mark_failed(m.recording_id, r.error());
    }
    return true;
  }
  bool operator()(inbound::RecordingStop& m) const {
    QLOG_INFO_LIMITED(kTarget, "recording.stop signaling",
                      uuid_field("recording_id", m.recording_id),
                      optional_text("reason", m.reason));
    // A refused stop is a warning, but a refused finalize below is logged at debug level, as
    // something deferred while the segmenter is not drained.
    if (auto r = ctx.recording->stop(m.recording_id); !r) {
      QLOG_WARN(kTarget, "recording.stop rejected", uuid_field("recording_id", m.recording_id),
                log::field("reason", r.error()));
    }
    // Finalizing is tried even after a refused stop.
    if (auto r = ctx.recording->finalize(m.recording_id); !r) {
      QLOG_DEBUG(kTarget, "recording.finalize deferred (segmenter not drained)",
                 uuid_field("recording_id", m.recording_id), log::field("reason", r.error()));
    }
    return true;
  }
  bool operator()(inbound::RecordingCancelled& m) const {
    QLOG_INFO_LIMITED(kTarget, "recording.cancelled signaling",
                      uuid_field("recording_id", m.recording_id),
                      optional_text("reason", m.reason));
    // The consent decisions are dropped first. The results of stop and finalize are ignored, so a
    // cancel for a recording that can be neither stopped nor finalized passes without a warning.
    ctx.recording->reset_consent();
    (void)ctx.recording->stop(m.recording_id);
    (void)ctx.recording->finalize(m.recording_id);
    return true;
  }
  bool operator()(inbound::RecordingConsentResponse& m) const {
    QLOG_INFO_LIMITED(kTarget, "recording.consent", uuid_field("recording_id", m.recording_id),
                      log::field("participant_id", m.participant_id),
                      log::display("decision", recording::decision_name(m.decision)));
    // Copied before the move: the message's base part is handed over below, and the log line after
    // it still needs the id.
    const Uuid id = m.recording_id;
    if (ctx.recording->record_consent(std::move(static_cast<recording::ConsentResponse&>(m)))) {
      QLOG_DEBUG(kTarget, "recording.consent: all decisions in", uuid_field("recording_id", id));
    }
    return true;
  }
};

}  // namespace

// The message is passed as an lvalue, so the handlers get it by mutable reference and can move
// from it, while the template leaves it as it was for the run loop.
bool handle_room_message(const RoomMessageContext& context, SignalingInbound::Message& message) {
  return std::visit(Handler{context}, message);
}

void clear_room_records(const RoomMessageContext& rooms) {
  // The sizes are read before the clearing, since afterwards they would all be zero in the log.
  // They are separate reads, so they serve as log figures and not as one consistent picture.
  const std::size_t entries = rooms.multi_streams->size();
  const std::size_t bytes = rooms.multi_streams->stored_bytes();
  const std::size_t shares = rooms.control_watermarks->size();
  rooms.multi_streams->clear();
  rooms.control_watermarks->clear();
  rooms.recording->reset_consent();
  QLOG_DEBUG(kTarget, "room records cleared", log::field("multi_stream_entries", entries),
             log::field("multi_stream_bytes", bytes), log::field("screen_shares", shares));
}

}  // namespace quorin::session
