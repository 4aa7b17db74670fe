// Parsers of the Linux system files behind system_info, separate so that tests
// can feed them sample contents.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/system_info.hpp"

namespace quorin::platform::linux_impl {

// One variable of an os-release file (NAME, VERSION_ID), quotes removed.
std::optional<std::string> os_release_value(std::string_view contents, std::string_view key);
// "{VERSION_ID} ({kernel release})", or either part alone; "0" when neither is known.
std::string os_version_from(const std::optional<std::string>& version_id,
                            const std::optional<std::string>& kernel_release);
// The aggregate "cpu" line of /proc/stat.
std::optional<CpuTimes> parse_proc_stat(std::string_view contents);
// MemTotal and MemAvailable of /proc/meminfo.
std::optional<MemoryStatus> parse_meminfo(std::string_view contents);
// The first line of a machine-id file, trimmed; nullopt when empty.
std::optional<std::string> parse_machine_id(std::string_view contents);

}  // namespace quorin::platform::linux_impl
