// The Windows key store: each entry is one file holding the data-protection
// (DPAPI) blob of its value, bound to the current user's logon credentials.
#pragma once

#include <filesystem>

#include "platform/key_store.hpp"

namespace quorin::platform::windows_impl {

class DpapiStore final : public SecureStore {
 public:
  explicit DpapiStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  Result<void> set(KeyId id, SecureBuffer value) override;
  Result<std::optional<SecureBuffer>> get(KeyId id) override;
  Result<void> remove(KeyId id) override;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// Protection flags for new blobs: the current user only, never a prompt.
// Blobs protected for the whole machine (CRYPTPROTECT_LOCAL_MACHINE, as older
// agents wrote them) still unprotect, since the blob records its own scope.
inline constexpr unsigned long kProtectFlags = 0x1;  // CRYPTPROTECT_UI_FORBIDDEN

}  // namespace quorin::platform::windows_impl
