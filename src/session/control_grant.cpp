#include "session/control_grant.hpp"

namespace quorin::session {

bool ControlWatermarks::advance(std::string_view screen_share_id, std::uint64_t sequence_no) {
  std::unique_lock lock(mutex_);
  auto it = marks_.find(std::string(screen_share_id));
  if (it == marks_.end()) {
    marks_.emplace(std::string(screen_share_id), sequence_no);
    return true;
  }
  // A stored 0 counts as no watermark at all.
  if (it->second != 0 && sequence_no <= it->second) return false;
  it->second = sequence_no;
  return true;
}

void ControlWatermarks::forget(std::string_view screen_share_id) {
  std::unique_lock lock(mutex_);
  marks_.erase(std::string(screen_share_id));
}

std::optional<std::uint64_t> ControlWatermarks::watermark(std::string_view screen_share_id) const {
  std::shared_lock lock(mutex_);
  auto it = marks_.find(std::string(screen_share_id));
  if (it == marks_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorin::session
