/*
 * Runs the beat loop: read the device id, send one beat, record the outcome in the shared plan
 * tier cell, sleep, repeat. Each beat builds its own mutual-TLS client, so a certificate rotated
 * at the end of one beat is picked up by the next. Blocking work (key store, client set-up, load
 * sampling) goes through run_blocking, while the loop itself only awaits. The loop ends when the
 * sleep function answers false.
 */
#include "backend/heartbeat.hpp"

#include <thread>

#include "backend/api_client.hpp"
#include "backend/cert_refresh.hpp"
#include "backend/refused_identity.hpp"
#include "core/log.hpp"
#include "platform/system_info.hpp"

namespace quorin::backend {
namespace {

constexpr std::string_view kTarget = "quorin_agent::heartbeat";
constexpr std::string_view kRootTarget = "quorin_agent";

Task<bool> default_sleep(std::chrono::seconds d) {
  co_await sleep_for(d);
  co_return true;
}

}  // namespace

HeartbeatOptions default_heartbeat_options() {
  HeartbeatOptions options;
  options.sleep = &default_sleep;
  options.now = [] { return std::chrono::system_clock::now(); };
  return options;
}

std::uint64_t next_failure_wait(std::uint64_t wait) {
  // Comparing before doubling keeps a huge wait from overflowing: 100 gives 200, 151 gives 300 at
  // once.
  if (wait > kMaxHeartbeatWaitSecs / 2) return kMaxHeartbeatWaitSecs;
  return std::min(wait * 2, kMaxHeartbeatWaitSecs);
}

HeartbeatMetrics collect_metrics(std::chrono::milliseconds cpu_sample_interval) {
  HeartbeatMetrics m;
  // A single reading of cumulative counters says nothing about load: compare two.
  const auto first = platform::read_cpu_times();
  if (first) {
    // Blocks its thread for the whole interval, which is why send_heartbeat calls this through
    // run_blocking.
    std::this_thread::sleep_for(cpu_sample_interval);
    const auto second = platform::read_cpu_times();
    m.cpuUsage = second ? platform::cpu_load_between(*first, *second) : 0.0f;
  }
  m.ramUsage = platform::memory_load_percent(platform::read_memory_status());
  m.uptimeSeconds = platform::uptime_millis() / 1000;
  return m;
}

Task<Result<HeartbeatResponse>> send_heartbeat(const ApiConfig& config,
                                               platform::SecureStore& store,
                                               const std::string& device_id,
                                               const HeartbeatOptions& options) {
  QUORIN_CO_TRY_ASSIGN(auto client,
                       co_await run_blocking([&store] { return HttpClient::mtls(store); }));
  const auto interval = options.cpu_sample_interval;
  const HeartbeatMetrics metrics =
      co_await run_blocking([interval] { return collect_metrics(interval); });
  HeartbeatRequest request{device_id, config.agent_version, "online", metrics};
  auto posted = co_await post_heartbeat(client, config, request);
  // Judged on the answer itself: a re-pair request below is a 2xx answer.
  co_await judge_device_call(config, store, client, posted ? nullptr : &posted.error());
  QUORIN_CO_TRY_ASSIGN(auto answer, std::move(posted));
  if (answer.requireRepair) {
    QLOG_ERROR(kTarget, "backend asked the agent to re-pair (cert revoked or device deleted)");
    // Returned as an error although the POST succeeded, so run_heartbeat marks the tier stale and
    // backs off, and no certificate check is made.
    co_return fail(AgentError::backend(401, "require_repair"));
  }
  QLOG_DEBUG(kTarget, "heartbeat ok", log::field("server_time", answer.serverTime));
  const auto now = options.now ? options.now() : std::chrono::system_clock::now();
  auto rotated = co_await refresh_cert_if_due(config, store, client, now);
  // The beat has already been accepted, so a failed check is only logged and the answer still goes
  // back as a success.
  if (!rotated) {
    QLOG_WARN(kTarget, "cert refresh check failed (non-fatal)", log::error(rotated.error()));
  } else if (*rotated) {
    QLOG_INFO(kTarget, "mTLS cert rotated");
  }
  co_return answer;
}

Task<void> run_heartbeat(ApiConfig config, platform::SecureStore& store, SharedPlanTierCell cell,
                         HeartbeatOptions options) {
  if (!options.sleep) options.sleep = &default_sleep;
  const std::uint64_t period = config.heartbeat_secs;

  // The device id is read at every beat: a first start enrols only after this
  // task began, and a new pairing replaces the id together with the certificate.
  std::uint64_t wait = period;
  bool waiting = false;
  while (true) {
    auto id =
        co_await run_blocking([&store] { return store.get_string(platform::KeyId::DeviceId); });
    // The read worked but no id is stored; a failed read skips this branch and counts as a failed
    // beat below.
    if (id && !*id) {
      if (!waiting) QLOG_INFO(kRootTarget, "heartbeat waiting for enrolment");
      waiting = true;
      wait = period;
      // At least one second, so that a period of 0 doesn't make this wait a busy loop.
      if (!co_await options.sleep(std::chrono::seconds(std::max<std::uint64_t>(period, 1)))) {
        co_return;
      }
      continue;
    }
    if (id && waiting) {
      QLOG_INFO(kTarget, "device enrolled; heartbeat starting");
      waiting = false;
    }
    Result<HeartbeatResponse> result = id ? co_await send_heartbeat(config, store, **id, options)
                                          : Result<HeartbeatResponse>(fail(std::move(id).error()));
    if (result) {
      // An answer without a tier leaves the cell as it was.
      if (result->planTier) {
        cell->store(*result->planTier, std::chrono::system_clock::now());
      }
      wait = period;
    } else {
      cell->mark_stale();
      QLOG_WARN(kTarget, "heartbeat failed; backing off", log::debug("err", result.error()));
      // With a period of 60, failures in a row wait 120, 240, then 300 seconds.
      wait = next_failure_wait(wait);
    }
    if (!co_await options.sleep(std::chrono::seconds(wait))) co_return;
  }
}

Task<void> heartbeat_loop(SharedPlanTierCell cell) {
  auto store = platform::open_key_store();
  // The store lives in this coroutine's frame, so the reference run_heartbeat holds stays valid
  // until the loop ends.
  co_await run_heartbeat(load_api_config(), *store, std::move(cell), default_heartbeat_options());
}

}  // namespace quorin::backend
