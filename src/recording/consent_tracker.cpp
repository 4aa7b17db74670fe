/*
 * Collects each participant's consent decision for one recording and counts them. The tracker is
 * bound to a recording id, either by begin or by the first response it accepts, and from then on
 * drops responses for other recordings. Both all_decided and tally work from the same map, so a
 * dropped response affects neither.
 */
#include "recording/consent_tracker.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace quorin::recording {

namespace {
constexpr std::string_view kTarget = "quorin_agent::recording::consent_tracker";
}

std::string_view decision_name(ConsentDecision decision) {
  // The enum's value is the index, so the names array must keep the enum's order.
  return json::Enum<ConsentDecision>::names[static_cast<std::size_t>(decision)];
}

json::JsonResult<ConsentResponse> read_consent_response(const json::Value& value) {
  return json::from_value<ConsentResponse>(json::normalized(value));
}

void ConsentTracker::record(ConsentResponse response) {
  if (recording_id_ && *recording_id_ != response.recording_id) {
    QLOG_DEBUG(kTarget, "consent.record dropped: recording_id mismatch",
               log::display("expected", recording_id_->to_string()),
               log::display("got", response.recording_id.to_string()));
    return;
  }
  // Known participants are handled before the limits, so they can still change their decision when
  // the map is full.
  if (auto it = decisions_.find(response.participant_id); it != decisions_.end()) {
    it->second = response.decision;
    if (!recording_id_) recording_id_ = response.recording_id;
    return;
  }
  const std::size_t id_bytes = response.participant_id.size();
  // An id of 256 bytes still fits and one of 257 doesn't; likewise the 257th participant is
  // dropped.
  if (id_bytes > kMaxConsentParticipantIdBytes || decisions_.size() >= kMaxConsentParticipants) {
    QLOG_WARN(kTarget, "consent.record dropped: participant limit reached",
              log::display("recording_id", response.recording_id.to_string()),
              log::field("participant_id_bytes", id_bytes),
              log::field("max_participants", kMaxConsentParticipants),
              log::field("max_id_bytes", kMaxConsentParticipantIdBytes));
    return;
  }
  // Adopted only after the limits, so a dropped response can't bind the tracker to its recording.
  if (!recording_id_) recording_id_ = response.recording_id;
  decisions_.emplace(std::move(response.participant_id), response.decision);
}

// With the id kept, late responses for another recording are still refused.
void ConsentTracker::clear() { decisions_.clear(); }

void ConsentTracker::reset() {
  recording_id_.reset();
  decisions_.clear();
}

void ConsentTracker::begin(const Uuid& recording_id) {
  recording_id_ = recording_id;
  decisions_.clear();
}

bool ConsentTracker::all_decided(const DecisionMap& decisions) {
  // none_of is true for an empty range, which would report consent as settled before anyone had
  // answered.
  if (decisions.empty()) return false;
  return std::none_of(decisions.begin(), decisions.end(),
                      [](const auto& entry) { return entry.second == ConsentDecision::Pending; });
}

ConsentTally ConsentTracker::tally() const {
  ConsentTally t;
  t.recording_id = recording_id_;
  for (const auto& [participant, decision] : decisions_) {
    switch (decision) {
      case ConsentDecision::Pending:
        ++t.pending;
        break;
      case ConsentDecision::Consented:
        ++t.consented;
        break;
      case ConsentDecision::Rejected:
        ++t.rejected;
        break;
    }
  }
  return t;
}

}  // namespace quorin::recording
