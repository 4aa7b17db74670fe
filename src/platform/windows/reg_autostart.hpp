// Autostart on Windows: a value under the current user's Run key, written with
// the system's reg tool, whose data starts the executable again at the next
// logon ("Quorin Agent" = "C:\...\quorin-agent.exe" --autostart).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/autostart.hpp"

namespace quorin::platform::windows_impl {

inline constexpr std::string_view kRunKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The executable in double quotes, then each argument after a blank, quoted
// only where the started program's command-line splitting needs it.
std::string run_value_data(std::string_view executable, const std::vector<std::string>& arguments);

// The nine arguments of `reg add` that write `data` as the Run value `name`,
// overwriting an existing one (/f).
std::vector<std::string> reg_add_run_value_args(std::string_view name, std::string_view data);

// "exit code: 1"; a code with the top bit set (an NTSTATUS such as
// 0xc0000135) in hexadecimal: "exit code: 0xc0000135".
std::string exit_status_text(std::uint32_t code);

// Runs `reg` with `args` (an add), sharing our standard streams, and waits for
// it without a time limit. A non-zero exit is an Io error whose text is
// "reg add exited with {exit_status_text}".
Result<void> run_reg_add(const std::vector<std::string>& args);

}  // namespace quorin::platform::windows_impl
