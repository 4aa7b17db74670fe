// The heartbeat: tells the backend over mutual TLS that this computer is online,
// with its load figures, keeps the plan tier the answers carry, and renews the
// client certificate after each successful beat. Failures double the wait up to
// 300 s; a success returns it to the period.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "backend/http_client.hpp"
#include "backend/plan_tier.hpp"
#include "backend/records.hpp"
#include "core/config.hpp"
#include "core/runtime.hpp"
#include "platform/key_store.hpp"

namespace quorin::backend {

inline constexpr std::uint64_t kMaxHeartbeatWaitSecs = 300;

struct HeartbeatOptions {
  // Waits between cycles; answering false ends the loop (tests end it this way).
  std::function<Task<bool>(std::chrono::seconds)> sleep;
  // Processor load is measured between two samples this far apart.
  std::chrono::milliseconds cpu_sample_interval{250};
  // The clock the certificate check measures validity against.
  std::function<std::chrono::system_clock::time_point()> now;
};
HeartbeatOptions default_heartbeat_options();

// The wait after a failure: min(2 × wait, 300), saturating.
std::uint64_t next_failure_wait(std::uint64_t wait);

HeartbeatMetrics collect_metrics(std::chrono::milliseconds cpu_sample_interval);

// One cycle: client, metrics, POST, re-pair check, certificate check.
Task<Result<HeartbeatResponse>> send_heartbeat(const ApiConfig& config,
                                               platform::SecureStore& store,
                                               const std::string& device_id,
                                               const HeartbeatOptions& options);

// The task body: reads the configuration once and opens the key store, then
// beats for the rest of the run with the device id stored at each beat. While
// none is stored it logs "heartbeat waiting for enrolment" once and looks again
// every period; a failed read of the id is a failed beat.
Task<void> heartbeat_loop(SharedPlanTierCell cell);
Task<void> run_heartbeat(ApiConfig config, platform::SecureStore& store, SharedPlanTierCell cell,
                         HeartbeatOptions options);

}  // namespace quorin::backend
