// The Linux key store: entry files protected with AES-256-GCM under a key that
// is derived from a per-store random master secret and this computer's machine
// identity, so a file only opens for this user's store on this computer. The
// master secret lives in the desktop's Secret Service when one answers, else
// in a file beside the entries (master_secret.hpp).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/key_store.hpp"
#include "platform/linux/master_secret.hpp"
#include "platform/linux/private_folder.hpp"

namespace quorin::platform::linux_impl {

struct FileKeyStoreOptions {
  std::filesystem::path folder;
  // Read for the machine identity; a store without one derives from the master alone.
  std::filesystem::path machine_id_path = "/etc/machine-id";
  // Where the master secret is resolved (shared by the stores of one process);
  // null: a resolver of this store's own that keeps it in the file only.
  std::shared_ptr<MasterSecrets> secrets = nullptr;
  // For tests: runs after every folder check, before anything is read, written
  // or removed in the folder that was checked.
  std::function<void()> after_folder_check = nullptr;
};

class FileKeyStore final : public SecureStore {
 public:
  explicit FileKeyStore(FileKeyStoreOptions options);

  Result<void> set(KeyId id, SecureBuffer value) override;
  Result<std::optional<SecureBuffer>> get(KeyId id) override;
  Result<void> remove(KeyId id) override;

  const std::filesystem::path& folder() const { return options_.folder; }
  // The master secret's file inside the folder (0600): the secret itself, or
  // the reference to its copy in the Secret Service.
  std::filesystem::path master_secret_path() const;

 private:
  // The store folder, opened and checked at every operation before an entry is
  // read, written or removed: it and every folder above it belong to this user
  // (or root) and no one else may change them (a sticky folder such as /tmp
  // excepted); KeyStore "key store folder {}: ..." otherwise. The operation
  // then goes through its descriptor only. `create` makes a missing folder
  // (0700) and leaves the folder owner-only; without it a missing folder
  // answers nullopt (nothing is stored).
  Result<std::optional<PrivateFolder>> open_folder(bool create);
  // The entry key; `create` makes the master secret when the store has no usable one.
  Result<SecureBuffer> derive_key(const PrivateFolder& folder, bool create);

  FileKeyStoreOptions options_;
};

}  // namespace quorin::platform::linux_impl
