// The desktop's Secret Service (org.freedesktop.secrets on the session bus,
// reached through libsecret): where the key store keeps its master secret, so
// that a copy of the store folder does not open. Every call is a blocking
// D-Bus exchange, cancelled at its deadline; nothing here prompts the user,
// starts a keyring daemon or a bus, or creates or unlocks a keyring.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/secure_buffer.hpp"

namespace quorin::platform::linux_impl {

// A place outside the store folder that keeps secrets under an identifier.
class SecretVault {
 public:
  virtual ~SecretVault() = default;
  // The secret kept under `id`, nullopt when there is none. An error means the
  // vault cannot answer now (absent, locked, timed out); its text says why.
  virtual Result<std::optional<SecureBuffer>> lookup(std::string_view id) = 0;
  // Keeps `secret` under `id`, replacing an older one.
  virtual Result<void> store(std::string_view id, std::span<const std::uint8_t> secret) = 0;
};

struct SecretServiceOptions {
  // Bound of each call, bus connection included. The bus is the session bus
  // of DBUS_SESSION_BUS_ADDRESS (else $XDG_RUNTIME_DIR/bus) at the call.
  std::chrono::milliseconds timeout{5000};
};

std::unique_ptr<SecretVault> make_secret_service_vault(SecretServiceOptions options);

}  // namespace quorin::platform::linux_impl
