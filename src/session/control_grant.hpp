// Control-grant bookkeeping: one sequence watermark per screen share, so that a
// grant arriving late or twice is recognised as stale. A room may name only so
// many screen shares per session, and the session's end forgets them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorin::session {

// A grant as the service described it. Kept beside the watermarks; nothing
// fills or reads it yet.
struct ControlGrantRecord {
  std::string screen_share_id;
  std::string participant_id;
  std::string fence_token;
};

class ControlGrants {
 public:
  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return grants_.size();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const ControlGrantRecord>> grants_;
};

// Per session: a meeting shows a few screens at a time.
inline constexpr std::size_t kMaxScreenShares = 64;
inline constexpr std::size_t kMaxScreenShareIdBytes = 256;

enum class GrantVerdict {
  Accepted,  // the sequence number is now the watermark
  Stale,     // not above the watermark: nothing changed
  OverLimit  // a new share over kMaxScreenShares, or its id over kMaxScreenShareIdBytes
};

// Screen-share id (compared byte for byte) -> last accepted sequence number.
class ControlWatermarks {
 public:
  // Accepted when the share has no watermark, its watermark is 0, or `sequence_no`
  // is greater; the number then becomes the watermark. Otherwise nothing changes.
  GrantVerdict advance(std::string_view screen_share_id, std::uint64_t sequence_no);
  void forget(std::string_view screen_share_id);
  // Forgets every watermark (the session has ended).
  void clear();
  std::optional<std::uint64_t> watermark(std::string_view screen_share_id) const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> marks_;
};

// The pair the run loop hands to the two watermark operations; only the
// watermarks are read or changed.
struct ControlGrantRegistry {
  std::shared_ptr<ControlGrants> grants;
  std::shared_ptr<ControlWatermarks> watermarks;

  GrantVerdict control_grant_advance(std::string_view screen_share_id,
                                     std::uint64_t sequence_no) const {
    return watermarks->advance(screen_share_id, sequence_no);
  }
  void control_grant_forget(std::string_view screen_share_id) const {
    watermarks->forget(screen_share_id);
  }
};

}  // namespace quorin::session
