// The multi-stream registry: per meeting participant, the latest remote offer
// and answer SDP and the remote candidates of that participant's stream. It
// only stores; no peer connection is made from it.
#pragma once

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

struct MultiStreamEntry {
  std::vector<media::IceCandidatePayload> remote_candidates;  // arrival order
  std::optional<std::string> remote_offer;
  std::optional<std::string> remote_answer;
};

class MultiStreamRegistry {
 public:
  // An empty SDP is refused ("apply_remote_offer for {id}: empty SDP") before
  // the registry is touched; otherwise the entry is created when new and the
  // earlier SDP replaced.
  Result<void> apply_remote_offer(std::string_view participant_id, std::string sdp);
  Result<void> apply_remote_answer(std::string_view participant_id, std::string sdp);
  Result<void> multi_stream_push(std::string_view participant_id,
                                 media::IceCandidatePayload candidate);

  std::optional<MultiStreamEntry> entry(std::string_view participant_id) const;
  std::size_t size() const;

 private:
  MultiStreamEntry& entry_locked(std::string_view participant_id);

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, MultiStreamEntry> entries_;
};

}  // namespace quorin::session
