/*
 * Decides whether a numbered grant is new by comparing it with the mark stored for its share, with
 * test and store under one exclusive lock. Two callers racing with the same nonzero number
 * therefore cannot both be accepted. Once a share is forgotten, its next number is taken as a
 * first one, even if lower than before.
 */
#include "session/control_grant.hpp"

namespace quorin::session {

GrantVerdict ControlWatermarks::advance(std::string_view screen_share_id,
                                        std::uint64_t sequence_no) {
  std::unique_lock lock(mutex_);
  auto it = marks_.find(std::string(screen_share_id));
  if (it == marks_.end()) {
    // Only a share not yet stored meets the limits: with 64 stored, those still advance, while a
    // 65th is refused until one is forgotten.
    if (screen_share_id.size() > kMaxScreenShareIdBytes || marks_.size() >= kMaxScreenShares) {
      return GrantVerdict::OverLimit;
    }
    marks_.emplace(std::string(screen_share_id), sequence_no);
    return GrantVerdict::Accepted;
  }
  // A stored 0 counts as no watermark at all.
  if (it->second != 0 && sequence_no <= it->second) return GrantVerdict::Stale;
  it->second = sequence_no;
  return GrantVerdict::Accepted;
}

void ControlWatermarks::forget(std::string_view screen_share_id) {
  std::unique_lock lock(mutex_);
  marks_.erase(std::string(screen_share_id));
}

void ControlWatermarks::clear() {
  std::unique_lock lock(mutex_);
  marks_.clear();
}

std::size_t ControlWatermarks::size() const {
  std::shared_lock lock(mutex_);
  return marks_.size();
}

std::optional<std::uint64_t> ControlWatermarks::watermark(std::string_view screen_share_id) const {
  std::shared_lock lock(mutex_);
  auto it = marks_.find(std::string(screen_share_id));
  if (it == marks_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorin::session
