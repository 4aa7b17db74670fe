// The last plan tier a heartbeat answer carried, shared behind a plain mutex.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "backend/records.hpp"

namespace quorin::backend {

struct PlanTierCache {
  std::chrono::system_clock::time_point fetched_at;
  PlanTier tier = PlanTier::Basic;
  bool stale = false;  // a later heartbeat failed
};

class PlanTierCell {
 public:
  // Replaces the cached tier with a fresh one.
  void store(PlanTier tier, std::chrono::system_clock::time_point fetched_at);
  // Marks a cached tier stale; an empty cell stays empty.
  void mark_stale();
  std::optional<PlanTierCache> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::optional<PlanTierCache> cache_;
};

using SharedPlanTierCell = std::shared_ptr<PlanTierCell>;
inline SharedPlanTierCell new_plan_tier_cell() { return std::make_shared<PlanTierCell>(); }

}  // namespace quorin::backend
