// The Linux key store: entry files protected with AES-256-GCM under a key that
// is derived from a per-user random master secret and this computer's machine
// identity, so a file only opens for this user's store on this computer.
#pragma once

#include <filesystem>

#include "platform/key_store.hpp"

namespace quorin::platform::linux_impl {

struct FileKeyStoreOptions {
  std::filesystem::path folder;
  // Read for the machine identity; a store without one derives from the master alone.
  std::filesystem::path machine_id_path = "/etc/machine-id";
};

class FileKeyStore final : public SecureStore {
 public:
  explicit FileKeyStore(FileKeyStoreOptions options) : options_(std::move(options)) {}

  Result<void> set(KeyId id, SecureBuffer value) override;
  Result<std::optional<SecureBuffer>> get(KeyId id) override;
  Result<void> remove(KeyId id) override;

  const std::filesystem::path& folder() const { return options_.folder; }
  // The master secret's file inside the folder (0600).
  std::filesystem::path master_secret_path() const;

 private:
  // The entry key; `create` makes the master secret when it does not exist yet.
  Result<SecureBuffer> derive_key(bool create);

  FileKeyStoreOptions options_;
};

}  // namespace quorin::platform::linux_impl
