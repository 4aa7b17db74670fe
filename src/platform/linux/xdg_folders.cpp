/*
 * Finds base folders by trying sources in turn: the named variable, HOME, then the passwd entry.
 * Each candidate passes through absolute(), so an unset, empty or relative value falls through to
 * the next.
 */
#include "platform/linux/xdg_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quorin::platform::linux_impl {
namespace {

std::optional<std::filesystem::path> absolute(const char* value) {
  if (value == nullptr || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> home_folder() {
  if (auto home = absolute(std::getenv("HOME"))) return home;
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  // An unknown user is reported as success with `found` null, so both are tested. `pw_dir` points
  // into `buffer`.
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return absolute(found->pw_dir);
}

std::optional<std::filesystem::path> xdg_base_folder(const char* variable,
                                                     std::string_view under_home) {
  if (auto base = absolute(std::getenv(variable))) return base;
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / under_home;
}

}  // namespace quorin::platform::linux_impl
