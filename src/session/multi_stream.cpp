#include "session/multi_stream.hpp"

#include <fmt/format.h>

#include <mutex>

#include "core/error.hpp"

namespace quorin::session {

MultiStreamEntry& MultiStreamRegistry::entry_locked(std::string_view participant_id) {
  return entries_[std::string(participant_id)];
}

Result<void> MultiStreamRegistry::apply_remote_offer(std::string_view participant_id,
                                                     std::string sdp) {
  if (sdp.empty()) {
    return fail(
        AgentError::internal(fmt::format("apply_remote_offer for {}: empty SDP", participant_id)));
  }
  std::unique_lock lock(mutex_);
  entry_locked(participant_id).remote_offer = std::move(sdp);
  return {};
}

Result<void> MultiStreamRegistry::apply_remote_answer(std::string_view participant_id,
                                                      std::string sdp) {
  if (sdp.empty()) {
    return fail(
        AgentError::internal(fmt::format("apply_remote_answer for {}: empty SDP", participant_id)));
  }
  std::unique_lock lock(mutex_);
  entry_locked(participant_id).remote_answer = std::move(sdp);
  return {};
}

Result<void> MultiStreamRegistry::multi_stream_push(std::string_view participant_id,
                                                    media::IceCandidatePayload candidate) {
  std::unique_lock lock(mutex_);
  entry_locked(participant_id).remote_candidates.push_back(std::move(candidate));
  return {};
}

std::optional<MultiStreamEntry> MultiStreamRegistry::entry(std::string_view participant_id) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(std::string(participant_id));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t MultiStreamRegistry::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

}  // namespace quorin::session
