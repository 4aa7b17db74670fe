// The XDG autostart entry: a desktop file in $XDG_CONFIG_HOME/autostart (by
// default ~/.config/autostart) that the desktop session runs at login.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/autostart.hpp"

namespace quorin::platform::linux_impl {

// $XDG_CONFIG_HOME/autostart when that is an absolute path, else ~/.config/autostart.
Result<std::filesystem::path> autostart_folder();

// "quorin-agent.desktop" for "Quorin Agent": lower case, blanks as "-".
std::string autostart_file_name(std::string_view name);

// The Exec value: the executable always in double quotes, arguments quoted when
// they hold a reserved character; `"`, `` ` ``, `$` and `\` escaped inside
// quotes, `%` doubled, then the desktop file's own string escapes (\n, \t, \r, \\),
// so no path can add an argument or a line to the entry.
std::string desktop_exec_value(const AutostartEntry& entry);

// The whole desktop file.
std::string desktop_entry_text(const AutostartEntry& entry);

}  // namespace quorin::platform::linux_impl
