// What the signaling service sends to the agent: one JSON text frame per
// message, internally tagged by "type". Decoding is strict (see decode); a
// frame that breaks a rule yields no message at all.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "core/json/read.hpp"
#include "core/uuid.hpp"
#include "media/ice.hpp"
#include "recording/consent_tracker.hpp"
#include "session/quality.hpp"

namespace quorin::session {

// The values equal the positions in Enum<SignalingRole>::names further down, so reorder both
// together.
enum class SignalingRole : std::uint8_t { Device = 0, Viewer = 1 };
// Adds Server to the two roles. Bye is the message here that uses it, since the server can end a
// session too, while offers, answers and candidates name a SignalingRole.
enum class SignalingParty : std::uint8_t { Device = 0, Viewer = 1, Server = 2 };
enum class VideoCodec : std::uint8_t { H264 = 0, Vp9 = 1, JpegDiff = 2 };
// The values index the table in display_name() and match the order of the wire names in
// Enum<SignalingErrorCode>. A new code needs an entry at the same position in both tables, and
// both array lengths raised from 8.
enum class SignalingErrorCode : std::uint8_t {
  AuthFailed = 0,
  SessionNotFound = 1,
  SessionForbidden = 2,
  SessionEnded = 3,
  RoleTaken = 4,
  HeartbeatTimeout = 5,
  ProtocolViolation = 6,
  Internal = 7,
};

// "RoleTaken" for ROLE_TAKEN: how a code is written into texts.
std::string_view display_name(SignalingErrorCode code);
// "signaling error {code}: {message}", the text a failed session reports.
std::string signaling_error_text(SignalingErrorCode code, std::string_view message);

// Explicit quality values a quality change may carry; decoded, never applied.
struct QualityParams {
  // The zeros here and below only give a default-constructed object defined contents.
  // Record<QualityParams> declares these members required, so a zero in a decoded message was sent
  // by the peer.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps_min = 0;
  std::uint32_t bitrate_kbps_max = 0;
  std::uint32_t keyframe_interval_sec = 0;
  // The one member of this struct that may be missing. It is declared with optional(), not with
  // the optional_default() that the messages below use, so keep the two helpers apart when copying
  // a declaration.
  std::optional<std::uint32_t> audio_kbps;
  VideoCodec codec = VideoCodec::H264;
};

namespace inbound {

// The empty braces on peer value-initialise it to 0, which is Device. A default-constructed
// PeerReady therefore looks like one that announces a device; only a decoded one says anything
// about the peer.
struct PeerReady {
  std::string session_id;
  SignalingRole peer{};
};
struct Offer {
  std::string session_id;
  std::string sdp;
  SignalingRole from{};
};
struct Answer {
  std::string session_id;
  std::string sdp;
  SignalingRole from{};
};
struct IceCandidate {
  std::string session_id;
  media::IceCandidatePayload candidate;
  SignalingRole from{};
};
// Unlike Offer and Answer, the sender may be the server, hence SignalingParty. An absent reason
// stays distinct from an empty string because the member is an optional.
struct Bye {
  std::string session_id;
  SignalingParty from{};
  std::optional<std::string> reason;
};
// The profile is required while the explicit values are not, so code that handles this message
// must work from profile alone and test params before reading it.
struct QualityChange {
  std::string session_id;
  QualityProfile profile{};
  std::optional<QualityParams> params;
  std::optional<std::string> initiated_by;
};
// The session id is optional here, unlike in the other messages that have one, so an error can
// arrive that names no session. The code and message are the two arguments signaling_error_text()
// takes.
struct Error {
  SignalingErrorCode code{};
  std::string message;
  std::optional<std::string> session_id;
};
struct RoomJoined {
  std::string room_id;
  std::string participant_id;
};
struct RoomParticipantLeft {
  std::string room_id;
  std::string participant_id;
};
struct ScreenShareStart {
  std::string room_id;
  std::string screen_share_id;
  std::string participant_id;
};
struct ScreenShareStop {
  std::string room_id;
  std::string screen_share_id;
  std::string reason;
};
struct ControlRequest {
  std::string screen_share_id;
  std::string requester_participant_id;
};
struct ControlGrant {
  std::string screen_share_id;
  std::string participant_id;
  std::string fence_token;  // decoded, never used
  std::uint32_t fencing_version = 0;
  // 64 bits wide, as is sequence_no in the outbound ControlTokenInvalid. Narrowing either one
  // would cut values above 4294967295 when a grant's number is sent back.
  std::uint64_t sequence_no = 0;
  std::uint32_t ttl_seconds = 0;
};
struct ControlRevoke {
  std::string screen_share_id;
  std::string reason;
};
struct MultiStreamOffer {
  std::string room_id;
  std::string participant_id;
  std::string sdp;
};
// Has the same members as MultiStreamOffer but stays a separate type: the variant's visitors and
// std::get tell messages apart by type, and an alias would make the two alternatives identical.
struct MultiStreamAnswer {
  std::string room_id;
  std::string participant_id;
  std::string sdp;
};
struct MultiStreamIce {
  std::string room_id;
  std::string participant_id;
  media::IceCandidatePayload candidate;
};

// In milliseconds, so 30000 is a segment of 30 seconds.
inline constexpr std::uint32_t kDefaultSegmentMs = 30000;

// The three endpoints are independent optionals: a message may carry one and lack the others, so
// test each before use.
struct RecordingStart {
  Uuid recording_id;
  std::string session_id;
  std::uint32_t segment_ms = kDefaultSegmentMs;  // absent member: the default
  std::optional<std::string> segment_url_endpoint;
  std::optional<std::string> segment_ack_endpoint;
  std::optional<std::string> finalize_endpoint;
};
struct RecordingStop {
  Uuid recording_id;
  std::optional<std::string> reason;
};
// Same members as RecordingStop, yet a type of its own, so that a visitor can handle a cancelled
// recording differently from a stopped one.
struct RecordingCancelled {
  Uuid recording_id;
  std::optional<std::string> reason;
};
// The same record the record_consent command hands to the tracker.
struct RecordingConsentResponse : recording::ConsentResponse {};

}  // namespace inbound

// One decoded message. The alternatives' order is the tag order of the protocol.
struct SignalingInbound {
  using Message =
      std::variant<inbound::PeerReady, inbound::Offer, inbound::Answer, inbound::IceCandidate,
                   inbound::Bye, inbound::QualityChange, inbound::Error, inbound::RoomJoined,
                   inbound::RoomParticipantLeft, inbound::ScreenShareStart,
                   inbound::ScreenShareStop, inbound::ControlRequest, inbound::ControlGrant,
                   inbound::ControlRevoke, inbound::MultiStreamOffer, inbound::MultiStreamAnswer,
                   inbound::MultiStreamIce, inbound::RecordingStart, inbound::RecordingStop,
                   inbound::RecordingCancelled, inbound::RecordingConsentResponse>;

  // Its index() is the position of the message's tag in Tagged<Message>::tags. A
  // default-constructed SignalingInbound holds an empty PeerReady, the first alternative, and so
  // reports "peer_ready".
  Message message;

  // Decodes the text of one text frame. Errors found while reading the text
  // carry " at line L column C"; errors in building the message carry none.
  static json::JsonResult<SignalingInbound> decode(std::string_view text);

  // "offer", "quality-change", ...
  std::string_view tag() const;
};

}  // namespace quorin::session

// ---------------------------------------------------------------- reading declarations

namespace quorin::json {

// The Enum specializations list the wire spelling of each enumerator by position: "viewer" stands
// at index 1, the value of Viewer. The order is part of the mapping, so sorting a list would
// change what is decoded.
template <>
struct Enum<session::SignalingRole> {
  static constexpr std::array<std::string_view, 2> names{"device", "viewer"};
};
template <>
struct Enum<session::SignalingParty> {
  static constexpr std::array<std::string_view, 3> names{"device", "viewer", "server"};
};
template <>
struct Enum<session::VideoCodec> {
  static constexpr std::array<std::string_view, 3> names{"h264", "vp9", "jpeg_diff"};
};
template <>
struct Enum<session::SignalingErrorCode> {
  // The wire spelling, separate from the one display_name() gives: position 4 is "ROLE_TAKEN" here
  // and "RoleTaken" there.
  static constexpr std::array<std::string_view, 8> names{
      "AUTH_FAILED", "SESSION_NOT_FOUND", "SESSION_FORBIDDEN",  "SESSION_ENDED",
      "ROLE_TAKEN",  "HEARTBEAT_TIMEOUT", "PROTOCOL_VIOLATION", "INTERNAL"};
};

// Pairs each wire key with a pointer to the member it fills, so the camelCase of the protocol and
// the snake_case of the struct meet only here. QualityChange nests this type; a specialization has
// to be declared before anything would instantiate the general template for it.
template <>
struct Record<session::QualityParams> {
  using T = session::QualityParams;
  static constexpr std::string_view description = "struct QualityParams";
  static constexpr auto fields =
      std::make_tuple(required("width", &T::width), required("height", &T::height),
                      required("fps", &T::fps), required("bitrateKbpsMin", &T::bitrate_kbps_min),
                      required("bitrateKbpsMax", &T::bitrate_kbps_max),
                      required("keyframeIntervalSec", &T::keyframe_interval_sec),
                      optional("audioKbps", &T::audio_kbps), required("codec", &T::codec));
};

// Writes one Record specialization per message. The alias T is declared before the field list is
// expanded, so &T::session_id in an argument means the member of the struct being declared. The
// list is variadic because its entries are separated by commas, and #Type puts the struct's name
// into the description: Offer gives "struct variant SignalingInbound::Offer". The closing
// semicolon comes from each use.
#define QUORIN_INBOUND_RECORD(Type, ...)                                                       \
  template <>                                                                                  \
  struct Record<session::inbound::Type> {                                                      \
    using T = session::inbound::Type;                                                          \
    static constexpr std::string_view description = "struct variant SignalingInbound::" #Type; \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);                               \
  }

// The role travels under "peer" here, whereas offers, answers and candidates carry theirs under
// "from".
QUORIN_INBOUND_RECORD(PeerReady, required("sessionId", &T::session_id), required("peer", &T::peer));
QUORIN_INBOUND_RECORD(Offer, required("sessionId", &T::session_id), required("sdp", &T::sdp),
                      required("from", &T::from));
QUORIN_INBOUND_RECORD(Answer, required("sessionId", &T::session_id), required("sdp", &T::sdp),
                      required("from", &T::from));
// The candidate is a nested value of the media layer's payload type, the same one multi_stream_ice
// carries, so a change to that type affects both messages.
QUORIN_INBOUND_RECORD(IceCandidate, required("sessionId", &T::session_id),
                      required("candidate", &T::candidate), required("from", &T::from));
QUORIN_INBOUND_RECORD(Bye, required("sessionId", &T::session_id), required("from", &T::from),
                      optional_default("reason", &T::reason));
// Here the keys are camelCase although the message's own tag, "quality-change", has a hyphen.
QUORIN_INBOUND_RECORD(QualityChange, required("sessionId", &T::session_id),
                      required("profile", &T::profile), optional_default("params", &T::params),
                      optional_default("initiatedBy", &T::initiated_by));
QUORIN_INBOUND_RECORD(Error, required("code", &T::code), required("message", &T::message),
                      optional_default("sessionId", &T::session_id));
QUORIN_INBOUND_RECORD(RoomJoined, required("roomId", &T::room_id),
                      required("participantId", &T::participant_id));
QUORIN_INBOUND_RECORD(RoomParticipantLeft, required("roomId", &T::room_id),
                      required("participantId", &T::participant_id));
QUORIN_INBOUND_RECORD(ScreenShareStart, required("roomId", &T::room_id),
                      required("screenShareId", &T::screen_share_id),
                      required("participantId", &T::participant_id));
QUORIN_INBOUND_RECORD(ScreenShareStop, required("roomId", &T::room_id),
                      required("screenShareId", &T::screen_share_id),
                      required("reason", &T::reason));
QUORIN_INBOUND_RECORD(ControlRequest, required("screenShareId", &T::screen_share_id),
                      required("requesterParticipantId", &T::requester_participant_id));
// All six members are required, fenceToken included even though nothing uses it: a grant that
// lacks one is refused as a whole instead of arriving with a zero ttl or sequence number.
QUORIN_INBOUND_RECORD(ControlGrant, required("screenShareId", &T::screen_share_id),
                      required("participantId", &T::participant_id),
                      required("fenceToken", &T::fence_token),
                      required("fencingVersion", &T::fencing_version),
                      required("sequenceNo", &T::sequence_no),
                      required("ttlSeconds", &T::ttl_seconds));
QUORIN_INBOUND_RECORD(ControlRevoke, required("screenShareId", &T::screen_share_id),
                      required("reason", &T::reason));
QUORIN_INBOUND_RECORD(MultiStreamOffer, required("roomId", &T::room_id),
                      required("participantId", &T::participant_id), required("sdp", &T::sdp));
QUORIN_INBOUND_RECORD(MultiStreamAnswer, required("roomId", &T::room_id),
                      required("participantId", &T::participant_id), required("sdp", &T::sdp));
QUORIN_INBOUND_RECORD(MultiStreamIce, required("roomId", &T::room_id),
                      required("participantId", &T::participant_id),
                      required("candidate", &T::candidate));
// segment_ms is a plain integer, so it takes with_default() and ends up as 30000 when "segmentMs"
// is absent. The endpoints are std::optional members and can record the absence themselves.
QUORIN_INBOUND_RECORD(RecordingStart, required("recordingId", &T::recording_id),
                      required("sessionId", &T::session_id),
                      with_default("segmentMs", &T::segment_ms),
                      optional_default("segmentUrlEndpoint", &T::segment_url_endpoint),
                      optional_default("segmentAckEndpoint", &T::segment_ack_endpoint),
                      optional_default("finalizeEndpoint", &T::finalize_endpoint));
QUORIN_INBOUND_RECORD(RecordingStop, required("recordingId", &T::recording_id),
                      optional_default("reason", &T::reason));
QUORIN_INBOUND_RECORD(RecordingCancelled, required("recordingId", &T::recording_id),
                      optional_default("reason", &T::reason));
// The members are inherited, so &T::recording_id is a pointer to a member of
// recording::ConsentResponse, not of T. It still applies to a T object, but code that deduces the
// class from the pointer gets the base.
QUORIN_INBOUND_RECORD(RecordingConsentResponse, required("recordingId", &T::recording_id),
                      required("participantId", &T::participant_id),
                      required("decision", &T::decision),
                      optional_default("textVersion", &T::text_version));

#undef QUORIN_INBOUND_RECORD

// Ties the variant to the protocol: the tag at position i names alternative i.
template <>
struct Tagged<session::SignalingInbound::Message> {
  static constexpr std::string_view name = "SignalingInbound";
  static constexpr std::string_view tag_key = "type";
  // RecordingStart is alternative 17 and tags[17] is "recording_start". A new message goes at the
  // same position in both lists, with the length raised from 21; the static_assert in the source
  // file catches a missing entry but not a misplaced one.
  static constexpr std::array<std::string_view, 21> tags{"peer_ready",
                                                         "offer",
                                                         "answer",
                                                         "ice_candidate",
                                                         "bye",
                                                         "quality-change",
                                                         "error",
                                                         "room_joined",
                                                         "room_participant_left",
                                                         "screen_share_start",
                                                         "screen_share_stop",
                                                         "control_request",
                                                         "control_grant",
                                                         "control_revoke",
                                                         "multi_stream_offer",
                                                         "multi_stream_answer",
                                                         "multi_stream_ice",
                                                         "recording_start",
                                                         "recording_stop",
                                                         "recording_cancelled",
                                                         "recording_consent_response"};
};

}  // namespace quorin::json
