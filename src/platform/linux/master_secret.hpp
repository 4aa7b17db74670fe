// Where a Linux key store's master secret lives, resolved once per process and
// store folder. With a Secret Service the secret is kept there and the file
// `master.secret` beside the entries holds only a reference to it; without one
// the file holds the secret itself, as stores always did. A file-held secret
// moves into the Secret Service at the first resolution that has one.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/secure_buffer.hpp"
#include "platform/linux/secret_service.hpp"

namespace quorin::platform::linux_impl {

inline constexpr std::size_t kMasterSecretSize = 32;
inline constexpr std::string_view kMasterSecretFile = "master.secret";

enum class MasterSecretPlace { File, SecretService };

// True for the error of a Secret Service that holds the store's secret but
// cannot answer now: the store is intact, only unreachable for the moment.
bool is_secret_service_unavailable(const AgentError& error);

class MasterSecrets {
 public:
  // `vault` may be null: the file is then the only place. A vault that holds
  // a store's secret but cannot answer is asked again after `retry`.
  explicit MasterSecrets(std::shared_ptr<SecretVault> vault,
                         std::chrono::milliseconds retry = std::chrono::seconds(30));

  // The master secret of the store `folder`, open (and checked) as
  // `folder_fd`: its file is read and written through that descriptor only.
  // Without `create` a store that has none fails with "CryptUnprotectData
  // failed". With it, a store without a usable one (none yet, an incomplete
  // file, a secret the Secret Service no longer holds) gets a fresh secret,
  // and entries left from before are removed: they can never open again.
  Result<SecureBuffer> get(const std::filesystem::path& folder, int folder_fd, bool create);

  // Where the folder's secret was found, once resolved in this process.
  std::optional<MasterSecretPlace> place(const std::filesystem::path& folder);

 private:
  struct Resolved {
    SecureBuffer secret;
    MasterSecretPlace place = MasterSecretPlace::File;
  };
  struct FolderState {
    std::optional<Resolved> resolved;
    std::chrono::steady_clock::time_point retry_after{};
    std::optional<AgentError> last_unavailable;
    bool warned_unavailable = false;
  };

  // The store being resolved: its path (for the log) and its descriptor.
  struct Folder {
    const std::filesystem::path& path;
    int fd;
  };
  Result<SecureBuffer> resolve(Folder folder, FolderState& state, bool create);
  Result<SecureBuffer> create_fresh(Folder folder, FolderState& state,
                                    std::optional<std::string> vault_id,
                                    std::optional<std::string> replaced_because);
  Result<SecureBuffer> adopt_file_secret(Folder folder, FolderState& state, SecureBuffer secret);
  // Keeps `secret` in the vault under `id` and reads it back; an error when
  // the vault did not take it or answered something else.
  Result<void> store_confirmed(std::string_view id, const SecureBuffer& secret);
  void warn_file_fallback(const AgentError& why);
  SecureBuffer remember(FolderState& state, SecureBuffer secret, MasterSecretPlace place);

  std::shared_ptr<SecretVault> vault_;
  std::chrono::milliseconds retry_;
  std::mutex mutex_;  // held across vault calls: one resolution per folder at a time
  std::map<std::string, FolderState> folders_;
  bool warned_fallback_ = false;
};

// The process's resolver for the default store: the session bus's Secret Service.
std::shared_ptr<MasterSecrets> session_master_secrets();

}  // namespace quorin::platform::linux_impl
