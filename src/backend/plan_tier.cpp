/*
 * Keeps at most one tier record under a mutex: storing replaces it whole, stale mark included, and
 * readers get their own copy.
 */
#include "backend/plan_tier.hpp"

namespace quorin::backend {

void PlanTierCell::store(PlanTier tier, std::chrono::system_clock::time_point fetched_at) {
  std::lock_guard lock(mutex_);
  cache_ = PlanTierCache{fetched_at, tier, false};
}

void PlanTierCell::mark_stale() {
  std::lock_guard lock(mutex_);
  if (cache_) cache_->stale = true;
}

std::optional<PlanTierCache> PlanTierCell::snapshot() const {
  std::lock_guard lock(mutex_);
  return cache_;
}

}  // namespace quorin::backend
