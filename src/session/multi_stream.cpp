/*
 * Keeps each participant's latest offer, answer and candidates under one running byte count. A
 * writer takes the mutex exclusively, works out how many bytes its message adds and passes that to
 * entry_locked, which tests the limits before it makes an entry. The writer then stores the text
 * and adjusts bytes_ itself, so bytes_ equals the stored ids and texts whenever the lock is free.
 * Readers share the lock and get copies.
 */
#include "session/multi_stream.hpp"

#include <fmt/format.h>

#include <mutex>

#include "core/error.hpp"

namespace quorin::session {

namespace {

// Counts text only: a candidate of 100 bytes with a one-byte mid and no fragment costs 101. An
// absent field costs nothing.
std::size_t candidate_bytes(const media::IceCandidatePayload& c) {
  return c.candidate.size() + (c.sdp_mid ? c.sdp_mid->size() : 0) +
         (c.username_fragment ? c.username_fragment->size() : 0);
}

AgentError over_limit(std::string_view operation, std::string_view participant_id,
                      std::string_view what) {
  return AgentError::internal(
      fmt::format("{} for {}: dropped, {}", operation, shown_id(participant_id), what));
}

}  // namespace

// An id of exactly 256 bytes is shown whole; one of 257 becomes "<an id of 257 bytes>", which
// keeps refusal texts short.
std::string shown_id(std::string_view id) {
  if (id.size() <= kMaxParticipantIdBytes) return std::string(id);
  return fmt::format("<an id of {} bytes>", id.size());
}

// The caller must hold mutex_ exclusively and use the pointer only while it does, since clear()
// takes the entries away. Only a new id's own bytes are added to bytes_ here; new_bytes is merely
// tested, and the caller adds it once stored. For a new 10-byte id with a 3000-byte offer, 3010 is
// tested, 10 is added here and 3000 in apply_sdp.
Result<MultiStreamEntry*> MultiStreamRegistry::entry_locked(std::string_view operation,
                                                            std::string_view participant_id,
                                                            std::size_t new_bytes) {
  auto it = entries_.find(std::string(participant_id));
  if (it == entries_.end()) {
    if (participant_id.size() > kMaxParticipantIdBytes) {
      return fail(over_limit(operation, participant_id,
                             fmt::format("participant id over {} bytes", kMaxParticipantIdBytes)));
    }
    if (entries_.size() >= kMaxMultiStreamParticipants) {
      return fail(over_limit(operation, participant_id,
                             fmt::format("already {} participants", kMaxMultiStreamParticipants)));
    }
    new_bytes += participant_id.size();
  }
  if (bytes_ + new_bytes > kMaxMultiStreamBytes) {
    return fail(over_limit(operation, participant_id,
                           fmt::format("the session's multi-stream records would exceed {} bytes",
                                       kMaxMultiStreamBytes)));
  }
  // Every refusal has returned by now, so a refused message leaves no empty entry behind.
  if (it == entries_.end()) {
    it = entries_.emplace(std::string(participant_id), MultiStreamEntry{}).first;
    bytes_ += participant_id.size();
  }
  return &it->second;
}

Result<void> MultiStreamRegistry::apply_sdp(Sdp which, std::string_view participant_id,
                                            std::string sdp) {
  const std::string_view operation =
      which == Sdp::Offer ? "apply_remote_offer" : "apply_remote_answer";
  if (sdp.empty()) {
    return fail(
        AgentError::internal(fmt::format("{} for {}: empty SDP", operation, participant_id)));
  }
  std::unique_lock lock(mutex_);
  // The replaced text's bytes are freed by the replacement: count only the growth.
  std::size_t old_bytes = 0;
  if (auto it = entries_.find(std::string(participant_id)); it != entries_.end()) {
    const auto& old = which == Sdp::Offer ? it->second.remote_offer : it->second.remote_answer;
    old_bytes = old ? old->size() : 0;
  }
  // Replacing 2000 bytes with 3000 tests a growth of 1000. Replacing 3000 with 2000 tests 0,
  // because the subtraction would wrap in an unsigned type, and bytes_ then drops by 1000.
  const std::size_t growth = sdp.size() > old_bytes ? sdp.size() - old_bytes : 0;
  QUORIN_TRY_ASSIGN(MultiStreamEntry * entry, entry_locked(operation, participant_id, growth));
  auto& slot = which == Sdp::Offer ? entry->remote_offer : entry->remote_answer;
  bytes_ = bytes_ - old_bytes + sdp.size();
  slot = std::move(sdp);
  return {};
}

Result<void> MultiStreamRegistry::apply_remote_offer(std::string_view participant_id,
                                                     std::string sdp) {
  return apply_sdp(Sdp::Offer, participant_id, std::move(sdp));
}

Result<void> MultiStreamRegistry::apply_remote_answer(std::string_view participant_id,
                                                      std::string sdp) {
  return apply_sdp(Sdp::Answer, participant_id, std::move(sdp));
}

Result<void> MultiStreamRegistry::multi_stream_push(std::string_view participant_id,
                                                    media::IceCandidatePayload candidate) {
  constexpr std::string_view kOperation = "multi_stream_push";
  std::unique_lock lock(mutex_);
  const std::size_t bytes = candidate_bytes(candidate);
  QUORIN_TRY_ASSIGN(MultiStreamEntry * entry, entry_locked(kOperation, participant_id, bytes));
  // An entry just made has no candidates, so this refusal can only meet an older entry and has
  // nothing to undo.
  if (entry->remote_candidates.size() >= kMaxCandidatesPerParticipant) {
    return fail(over_limit(kOperation, participant_id,
                           fmt::format("already {} candidates", kMaxCandidatesPerParticipant)));
  }
  entry->remote_candidates.push_back(std::move(candidate));
  bytes_ += bytes;
  return {};
}

void MultiStreamRegistry::clear() {
  std::unordered_map<std::string, MultiStreamEntry> gone;
  {
    // The swap keeps the exclusive hold short, and the count is reset under the same lock so that
    // no reader sees one without the other.
    std::unique_lock lock(mutex_);
    gone.swap(entries_);
    bytes_ = 0;
  }
  // The texts are freed outside the lock.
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

std::size_t MultiStreamRegistry::stored_bytes() const {
  std::shared_lock lock(mutex_);
  return bytes_;
}

}  // namespace quorin::session
