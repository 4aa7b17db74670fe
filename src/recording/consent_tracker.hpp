// Participants' recording-consent decisions for the current recording.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/uuid.hpp"

namespace quorin::recording {

enum class ConsentDecision : std::uint8_t { Pending = 0, Consented = 1, Rejected = 2 };

std::string_view decision_name(ConsentDecision decision);  // "PENDING", ...

// One participant's answer, from the record_consent command or the signaling service.
struct ConsentResponse {
  Uuid recording_id;
  std::string participant_id;
  ConsentDecision decision = ConsentDecision::Pending;
  std::optional<std::string> text_version;  // free text, never interpreted
};

// Reads the command argument: members in ascending key order (the argument is
// normalised first), a single-key decision object must hold null, extra array
// elements give "fewer elements in array".
json::JsonResult<ConsentResponse> read_consent_response(const json::Value& value);

// The counts answered to the page; they cover every entry of the decision map.
struct ConsentTally {
  std::optional<Uuid> recording_id;
  std::uint32_t pending = 0;
  std::uint32_t consented = 0;
  std::uint32_t rejected = 0;
};

// What one recording's tracker keeps at most: a meeting's participants, by ids
// of ordinary length. Further participants are dropped with a WARN.
inline constexpr std::size_t kMaxConsentParticipants = 256;
inline constexpr std::size_t kMaxConsentParticipantIdBytes = 256;

class ConsentTracker {
 public:
  using DecisionMap = std::unordered_map<std::string, ConsentDecision>;

  // Keeps the participant's latest decision; a response for another recording
  // than the tracker's is dropped, as is a new participant over the limits. The
  // first response adopts its recording id.
  void record(ConsentResponse response);
  // Removes every decision, keeping the recording id.
  void clear();
  // No recording id and no decisions.
  void reset();
  // A new recording: its id, no decisions.
  void begin(const Uuid& recording_id);

  // At least one decision and none of them PENDING.
  static bool all_decided(const DecisionMap& decisions);
  bool all_decided() const { return all_decided(decisions_); }

  ConsentTally tally() const;
  const DecisionMap& decisions() const { return decisions_; }
  const std::optional<Uuid>& recording_id() const { return recording_id_; }

 private:
  DecisionMap decisions_;
  std::optional<Uuid> recording_id_;
};

}  // namespace quorin::recording

template <>
struct quorin::json::Enum<quorin::recording::ConsentDecision> {
  static constexpr std::array<std::string_view, 3> names{"PENDING", "CONSENTED", "REJECTED"};
};

template <>
struct quorin::json::Record<quorin::recording::ConsentResponse> {
  using T = quorin::recording::ConsentResponse;
  static constexpr std::string_view description = "struct ConsentResponse";
  static constexpr auto fields = std::make_tuple(
      json::required("recordingId", &T::recording_id),
      json::required("participantId", &T::participant_id), json::required("decision", &T::decision),
      json::optional_default("textVersion", &T::text_version));
};
