// The arithmetic of the load figures, the same whatever system gave the samples.
#include "platform/system_info.hpp"

#include <algorithm>

namespace quorin::platform {

float cpu_load_between(const CpuTimes& earlier, const CpuTimes& later) {
  // Equal or backward counters end here, which rules out a division by zero and unsigned
  // wrap-around below. Busy 100 to 150 over total 1000 to 1200 gives 25.
  if (later.total <= earlier.total || later.busy < earlier.busy) return 0.0f;
  const double busy = static_cast<double>(later.busy - earlier.busy);
  const double total = static_cast<double>(later.total - earlier.total);
  return static_cast<float>(std::min(busy / total * 100.0, 100.0));
}

float memory_load_percent(const std::optional<MemoryStatus>& status) {
  const std::uint64_t total = status ? status->total_bytes : 0;
  const std::uint64_t avail = status ? status->available_bytes : 0;
  // More available than total counts as nothing used. A missing status becomes 0 / 1, so 0
  // percent.
  const std::uint64_t used = total >= avail ? total - avail : 0;
  const double denom = static_cast<double>(total > 0 ? total : 1);
  return static_cast<float>(static_cast<double>(used) / denom * 100.0);
}

}  // namespace quorin::platform
