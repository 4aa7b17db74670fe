// The multi-stream registry: per meeting participant, the latest remote offer
// and answer SDP and the remote candidates of that participant's stream. It
// only stores; no peer connection is made from it. What a room may make it hold
// is bounded (entries, candidates, id length, bytes in all), and the session's
// end empties it.
#pragma once

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "media/ice.hpp"

namespace quorin::session {

// Per session. A real meeting has a handful of participants, each with one
// offer, one answer (a few KiB each) and a few dozen candidates.
inline constexpr std::size_t kMaxMultiStreamParticipants = 32;
inline constexpr std::size_t kMaxCandidatesPerParticipant = 64;
inline constexpr std::size_t kMaxParticipantIdBytes = 256;
// Participant ids, SDP texts and candidate texts together.
inline constexpr std::size_t kMaxMultiStreamBytes = 4u << 20;

struct MultiStreamEntry {
  std::vector<media::IceCandidatePayload> remote_candidates;  // arrival order
  std::optional<std::string> remote_offer;
  std::optional<std::string> remote_answer;
};

class MultiStreamRegistry {
 public:
  // An empty SDP is refused ("apply_remote_offer for {id}: empty SDP") before
  // the registry is touched; otherwise the entry is created when new and the
  // earlier SDP replaced. A message that would go over a limit is refused with
  // the limit's text and changes nothing.
  Result<void> apply_remote_offer(std::string_view participant_id, std::string sdp);
  Result<void> apply_remote_answer(std::string_view participant_id, std::string sdp);
  Result<void> multi_stream_push(std::string_view participant_id,
                                 media::IceCandidatePayload candidate);

  // Forgets every entry (the session has ended).
  void clear();

  std::optional<MultiStreamEntry> entry(std::string_view participant_id) const;
  std::size_t size() const;
  // The bytes counted against kMaxMultiStreamBytes.
  std::size_t stored_bytes() const;

 private:
  enum class Sdp { Offer, Answer };
  Result<void> apply_sdp(Sdp which, std::string_view participant_id, std::string sdp);
  // The participant's entry, made when new, or the refusal when `new_bytes` more
  // (or the new entry) would go over a limit.
  Result<MultiStreamEntry*> entry_locked(std::string_view operation,
                                         std::string_view participant_id, std::size_t new_bytes);

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, MultiStreamEntry> entries_;
  std::size_t bytes_ = 0;
};

// How an outside id appears in a refusal text: as it is when short, else only its length.
std::string shown_id(std::string_view id);

}  // namespace quorin::session
