// The session manager's two background loops: the automatic bandwidth adapter
// (every 5 s) and the signaling reconnect watchdog (every 15 s). Both end when
// their shared cancellation signal fires (the stop sequence).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/cancellation.hpp"
#include "core/join_handle.hpp"
#include "session/bandwidth_adapter.hpp"
#include "session/quality.hpp"

namespace quorin::session {

// What the bandwidth loop may see and do of the running session.
class BandwidthControl {
 public:
  virtual ~BandwidthControl() = default;
  // The running session's profile cell; none without a session.
  virtual std::optional<std::uint8_t> current_profile() const = 0;
  // Where the running session's transport is sampled; null: the defaults.
  virtual std::shared_ptr<StatsSource> stats_source() const = 0;
  // Into the running session's profile cell.
  virtual Task<void> change_quality(QualityProfile profile) = 0;
};

// How often the background loops tick.
struct BackgroundPeriods {
  std::chrono::milliseconds adapter{5000};
  std::chrono::milliseconds watchdog{15000};
};

// Spawns both loops on `ex`; they end when `cancel` fires.
std::vector<JoinHandle> spawn_background_loops(Executor ex,
                                               std::shared_ptr<BandwidthControl> control,
                                               CancellationSignal cancel,
                                               BackgroundPeriods periods);

}  // namespace quorin::session
