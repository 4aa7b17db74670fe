// A private session bus (dbus-daemon, a configuration of its own without
// service activation) and, on request, a real gnome-keyring-daemon on it with
// its login keyring created and unlocked from a test password, as a desktop
// login would. Everything lives under a fresh temporary folder and ends with
// the object.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/subprocess.hpp"

namespace quorin::testing {

class PrivateKeyring {
 public:
  // nullptr, with the reason in `why`, when the bus or the keyring did not start.
  static std::unique_ptr<PrivateKeyring> start(bool with_keyring, std::string& why);
  ~PrivateKeyring();

  const std::string& bus_address() const { return bus_address_; }
  // A unix socket address that accepts connections and never says a word.
  std::string silent_address();

 private:
  PrivateKeyring() = default;
  std::filesystem::path dir_;
  std::string bus_address_;
  std::optional<Subprocess> bus_;
  std::optional<Subprocess> keyring_;
  int silent_fd_ = -1;
};

}  // namespace quorin::testing
