// What the agent reports about the computer it runs on: names for enrolment,
// the machine identity, and load figures for the heartbeat.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorin::platform {

// The computer's DNS host name; nullopt when the system gives none usable.
std::optional<std::string> read_host_name();
// The operating system's name ("Debian GNU/Linux", "Windows"); "unknown" when none.
std::string os_name_text();
// The operating system's version text ("12 (6.1.0-18-amd64)"); "0" when none.
std::string os_version_text();
// The machine's stable identifier (Windows MachineGuid, Linux /etc/machine-id);
// "unknown" when it cannot be read.
std::string machine_guid();

// Cumulative processor time counters; load is measured between two samples.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
// nullopt when the counters cannot be read.
std::optional<CpuTimes> read_cpu_times();
// Processor load in percent (0 to 100) between two samples; 0 when no time passed.
float cpu_load_between(const CpuTimes& earlier, const CpuTimes& later);

struct MemoryStatus {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
// nullopt when the memory status cannot be read.
std::optional<MemoryStatus> read_memory_status();
// Physical memory in use, in percent: (total − available) ÷ max(total, 1) × 100.
float memory_load_percent(const std::optional<MemoryStatus>& status);

// The processors this process may run on (its affinity, as taskset, a
// container's limit or a job object sets it), at least 1. The count of the
// machine's processors overstates it whenever the process is confined.
unsigned usable_processors();

// Milliseconds since the system started (including suspended time).
std::uint64_t uptime_millis();

// The user's temporary folder.
std::filesystem::path temp_folder();

}  // namespace quorin::platform
