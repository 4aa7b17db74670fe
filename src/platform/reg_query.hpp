// Readers of the Windows `reg query` tool's output and of the version values
// under HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion. Pure functions, so the
// Windows layer's parsing is tested on every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorin::platform {

// The MachineGuid of `reg query HKLM\SOFTWARE\Microsoft\Cryptography /v MachineGuid`
// output: the last run of non-blank characters of the first line naming
// MachineGuid; "unknown" when there is none. Invalid UTF-8 is replaced first.
std::string machine_guid_from_reg_output(std::string_view output);

// "{major} ({build})": a build of 22000 or more is Windows 11 whatever the major
// value says; an unreadable build gives an empty build text, an unreadable major 0.
std::string windows_version_text(const std::optional<std::string>& build,
                                 const std::optional<std::uint32_t>& major);

}  // namespace quorin::platform
