// Starting a program with the user's session: the Run registry value on
// Windows, an XDG autostart entry on Linux.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace quorin::platform {

struct AutostartEntry {
  std::string name;        // "Quorin Agent": the value name / the entry's Name
  std::string executable;  // full path as UTF-8 text
  std::vector<std::string> arguments;
};

// Registers `entry`, replacing an earlier registration of the same name.
Result<void> register_autostart(const AutostartEntry& entry);

// The full path of the running executable.
Result<std::filesystem::path> current_executable();

}  // namespace quorin::platform
