// The user's home and XDG base folders, absolute only: a relative value is
// invalid and ignored (as the XDG base-directory rules say), and without a usable
// HOME the home directory of the user's passwd entry is taken.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorin::platform::linux_impl {

// $HOME when it is an absolute path, else the passwd entry's home directory
// when that is; nullopt when neither is.
std::optional<std::filesystem::path> home_folder();

// $`variable` when it is an absolute path, else home_folder() / `under_home`
// (e.g. "XDG_DATA_HOME", ".local/share"); nullopt without a home.
std::optional<std::filesystem::path> xdg_base_folder(const char* variable,
                                                     std::string_view under_home);

}  // namespace quorin::platform::linux_impl
