// The protected key store: one small file per entry whose content only this
// computer can read back. The agent's identity, client certificate, device
// identifier, address and remembered login live here; nothing else outlives a run.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/secure_buffer.hpp"

namespace quorin::platform {

enum class KeyId : std::uint8_t {
  IdentityPrivate = 0,
  IdentityPublic = 1,
  AgentCert = 2,
  AgentCertKey = 3,
  DeviceId = 4,
  SavedEmail = 5,
  SavedPassword = 6,
  QuorinId = 7,
};

inline constexpr std::array<KeyId, 8> kAllKeyIds = {
    KeyId::IdentityPrivate, KeyId::IdentityPublic, KeyId::AgentCert,     KeyId::AgentCertKey,
    KeyId::DeviceId,        KeyId::SavedEmail,     KeyId::SavedPassword, KeyId::QuorinId};

// The entry's name, which is also its file's base name ("agent_cert").
std::string_view key_id_name(KeyId id);

class SecureStore {
 public:
  virtual ~SecureStore() = default;

  // Protects `value` and writes the entry; `value` is wiped when the call ends.
  virtual Result<void> set(KeyId id, SecureBuffer value) = 0;
  // The entry's value, or nullopt when it was never written (or was deleted).
  virtual Result<std::optional<SecureBuffer>> get(KeyId id) = 0;
  // Removes the entry; an absent entry is success.
  virtual Result<void> remove(KeyId id) = 0;

  Result<void> set_bytes(KeyId id, std::span<const std::uint8_t> value) {
    return set(id, SecureBuffer(value));
  }
  Result<void> set_bytes(KeyId id, std::string_view value) { return set(id, SecureBuffer(value)); }
  // get() as text; bytes that are not UTF-8 give
  // KeyStore "non-utf8 in slot {entry}: {validation error}".
  Result<std::optional<std::string>> get_string(KeyId id);
};

// The store folder: "Quorin" under an absolute base folder, never under the
// working folder. Linux: LOCALAPPDATA when absolute, else XDG_DATA_HOME when
// absolute, else ~/.local/share of $HOME when absolute, else of the user's
// passwd entry (empty and relative values are ignored, as the XDG rules say).
// Windows: LOCALAPPDATA when absolute, else the system's local application
// data folder. Without one: KeyStore kNoKeyStoreFolder.
Result<std::filesystem::path> default_key_store_folder();
inline constexpr std::string_view kNoKeyStoreFolder =
    "no absolute folder for the key store: the base folders the environment names are unset, "
    "empty or relative, and the system names none";

// `{folder}/{entry}.dpapi`.
std::filesystem::path key_entry_path(const std::filesystem::path& folder, KeyId id);

// The store over the default folder. Cannot fail: the folder is made on first
// write; without a folder every operation fails with default_key_store_folder's error.
std::unique_ptr<SecureStore> open_key_store();

// A store that answers `error` to every operation.
std::unique_ptr<SecureStore> unavailable_key_store(AgentError error);

// True for the error of an entry that exists but no longer opens for this store
// (another computer's, or written under a master secret the store has lost):
// "CryptUnprotectData failed". Its entries can only be written afresh.
bool key_store_does_not_open(const AgentError& error);

// The text of a UTF-8 validation failure, naming the byte position
// ("invalid utf-8 sequence of 1 bytes from index 0"); nullopt when valid.
std::optional<std::string> utf8_validation_error(std::string_view bytes);

}  // namespace quorin::platform
