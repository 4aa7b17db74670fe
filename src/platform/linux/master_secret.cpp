/*
 * Resolves a store folder's master secret and caches it, so later calls for that folder touch
 * neither the file nor the vault. The content of the secret's file decides the route: a missing
 * file leads to a fresh secret, a reference to a vault lookup, and a bare secret to an attempt to
 * move it into the vault. Successful routes end in remember(), which fills the cache; failed ones
 * leave it empty, so a later call resolves again. All per-folder state sits behind one mutex,
 * taken by the two public methods and not by the private ones they call.
 */
#include "platform/linux/master_secret.hpp"

#include <openssl/rand.h>

#include "core/log.hpp"
#include "platform/key_store.hpp"
#include "platform/linux/store_files.hpp"

namespace quorin::platform::linux_impl {
namespace {

constexpr std::string_view kTarget = "quorin_agent::key_store";
// Must stay equal to the start of the text that unavailable() in secret_service.cpp builds:
// is_secret_service_unavailable() tells these errors from others by this prefix alone.
constexpr std::string_view kUnavailablePrefix = "Secret Service unavailable";
// The file's content once the secret lives in the Secret Service: this prefix
// and the identifier the secret is kept under there.
constexpr std::string_view kReferencePrefix = "secret-service ";
// 16 random bytes become 32 hex digits, the only identifier length reference_id() accepts.
constexpr std::size_t kIdBytes = 16;

// The one answer for a store that may not create a secret: file missing, file incomplete, or
// reference without a matching secret in the vault.
AgentError no_secret() { return AgentError::key_store("CryptUnprotectData failed"); }

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// Yields nullopt when the random generator fails. create_fresh() then fails, while
// adopt_file_secret() leaves the secret in its file.
std::optional<std::string> new_vault_id() {
  std::uint8_t raw[kIdBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
  return hex(raw);
}

// The identifier of a reference file, nullopt when the file is not one.
std::optional<std::string> reference_id(std::string_view content) {
  // A valid reference is 15 characters of prefix plus 32 digits, so 47 bytes, or 48 with the
  // newline. A bare 32-byte secret can therefore never pass for one, whatever its bytes are.
  if (content.substr(0, kReferencePrefix.size()) != kReferencePrefix) return std::nullopt;
  std::string_view id = content.substr(kReferencePrefix.size());
  if (!id.empty() && id.back() == '\n') id.remove_suffix(1);
  if (id.size() != 2 * kIdBytes) return std::nullopt;
  for (char c : id) {
    // Lowercase only, because hex() writes nothing else. Content that fails here is judged by its
    // size in resolve() instead.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return std::string(id);
}

std::string reference_text(std::string_view id) {
  return std::string(kReferencePrefix) + std::string(id) + "\n";
}

// The span borrows the string's storage, so the string must live until the call that takes the
// span has returned.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                       text.size());
}

}  // namespace

// An rfind from position 0 can only match at the start, which makes this a prefix test. Errors of
// other kinds give a null pointer and answer false.
bool is_secret_service_unavailable(const AgentError& error) {
  const auto* ks = error.get<AgentError::KeyStore>();
  return ks != nullptr && ks->text.rfind(kUnavailablePrefix, 0) == 0;
}

MasterSecrets::MasterSecrets(std::shared_ptr<SecretVault> vault, std::chrono::milliseconds retry)
    : vault_(std::move(vault)), retry_(retry) {}

Result<SecureBuffer> MasterSecrets::get(const std::filesystem::path& folder, int folder_fd,
                                        bool create) {
  std::lock_guard lock(mutex_);
  // The key is the path's text, so two spellings of one folder are resolved and cached separately.
  // The first call for a folder creates its empty state here.
  FolderState& state = folders_[folder.string()];
  if (state.resolved) return SecureBuffer(state.resolved->secret.span());
  return resolve(Folder{folder, folder_fd}, state, create);
}

// Does not start a resolution, and uses find() so that asking leaves no empty state behind. It may
// wait for the mutex while another thread is inside a vault call.
std::optional<MasterSecretPlace> MasterSecrets::place(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  const auto it = folders_.find(folder.string());
  if (it == folders_.end() || !it->second.resolved) return std::nullopt;
  return it->second.resolved->place;
}

// Runs with mutex_ held by get(). The mutex is not recursive, so nothing called from here may lock
// it again.
Result<SecureBuffer> MasterSecrets::resolve(Folder folder, FolderState& state, bool create) {
  QUORIN_TRY_ASSIGN(auto file, read_entry(folder.fd, kMasterSecretFile));
  if (!file) {
    if (!create) return fail(no_secret());
    return create_fresh(folder, state, std::nullopt, std::nullopt);
  }
  if (auto id = reference_id(file->view())) {
    if (!vault_)
      return fail(AgentError::key_store(std::string(kUnavailablePrefix) +
                                        ": no Secret Service for this store"));
    const auto now = std::chrono::steady_clock::now();
    // Within the retry period the saved error is returned without asking the vault. The period
    // counts from before the lookup: with 30 s and a lookup that fails after 5 s, callers get the
    // saved error for another 25 s.
    if (state.last_unavailable && now < state.retry_after) return fail(*state.last_unavailable);
    auto found = vault_->lookup(*id);
    if (!found) {
      // The store is intact; it stays closed until the Secret Service answers.
      state.retry_after = now + retry_;
      state.last_unavailable = found.error();
      if (!state.warned_unavailable) {
        state.warned_unavailable = true;
        QLOG_WARN(kTarget,
                  "the key store's master secret is in the Secret Service, which does not answer; "
                  "the store stays closed until it does",
                  log::error(found.error()));
      }
      return fail(std::move(found).error());
    }
    // The vault answered, so the waiting period ends even if the secret turns out to be missing.
    state.last_unavailable.reset();
    if (*found && (*found)->size() == kMasterSecretSize) {
      return remember(state, std::move(**found), MasterSecretPlace::SecretService);
    }
    // Not there: a copied folder, or a keyring that was cleared. Nothing opens.
    if (!create) return fail(no_secret());
    // Passing the old identifier on makes the vault keep the fresh secret under the same name the
    // file already refers to.
    return create_fresh(folder, state, *id, "is missing from the Secret Service");
  }
  // Exactly 32 bytes that are not a reference are the secret itself.
  if (file->size() == kMasterSecretSize) return adopt_file_secret(folder, state, std::move(*file));
  // A first start stopped between creating the file and writing it: no entry
  // was ever written under it.
  if (!create) return fail(no_secret());
  return create_fresh(folder, state, std::nullopt,
                      "was incomplete (" + std::to_string(file->size()) + " bytes)");
}

Result<SecureBuffer> MasterSecrets::create_fresh(Folder folder, FolderState& state,
                                                 std::optional<std::string> vault_id,
                                                 std::optional<std::string> replaced_because) {
  // Old entries go before the new secret is written. If a removal fails, the call stops with the
  // master secret file unchanged, so the next call with create comes back through the same steps.
  if (replaced_because) {
    QLOG_WARN(kTarget, "the key store's master secret " + *replaced_because + "; store re-created",
              log::field("folder", folder.path.string()));
    for (KeyId id : kAllKeyIds) {
      QUORIN_TRY_VOID(remove_entry(folder.fd, key_entry_path({}, id).string()));
    }
  }
  SecureBuffer fresh(kMasterSecretSize);
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
    return fail(AgentError::key_store("CryptProtectData failed"));
  }
  if (vault_) {
    if (!vault_id) vault_id = new_vault_id();
    if (!vault_id) return fail(AgentError::key_store("CryptProtectData failed"));
    // The vault must confirm its copy before the file refers to it. If the vault fails, the secret
    // goes into the file, replacing a reference that may be there; if writing the reference fails,
    // the call fails and nothing is cached.
    auto kept = store_confirmed(*vault_id, fresh);
    if (kept) {
      QUORIN_TRY_VOID(
          replace_entry(folder.fd, kMasterSecretFile, bytes_of(reference_text(*vault_id))));
      return remember(state, std::move(fresh), MasterSecretPlace::SecretService);
    }
    warn_file_fallback(kept.error());
  }
  QUORIN_TRY_VOID(replace_entry(folder.fd, kMasterSecretFile, fresh.span()));
  return remember(state, std::move(fresh), MasterSecretPlace::File);
}

// Cannot fail: whenever a step towards the vault does not work, the secret stays usable from the
// file and is cached as such, so the next attempt to move it comes with a new MasterSecrets
// object.
Result<SecureBuffer> MasterSecrets::adopt_file_secret(Folder folder, FolderState& state,
                                                      SecureBuffer secret) {
  if (!vault_) return remember(state, std::move(secret), MasterSecretPlace::File);
  auto id = new_vault_id();
  if (!id) return remember(state, std::move(secret), MasterSecretPlace::File);
  auto kept = store_confirmed(*id, secret);
  if (!kept) {
    warn_file_fallback(kept.error());
    return remember(state, std::move(secret), MasterSecretPlace::File);
  }
  // The Secret Service holds a confirmed copy: only now does the file give
  // the secret up (one rename: the file always holds the secret or the reference).
  auto moved = replace_entry(folder.fd, kMasterSecretFile, bytes_of(reference_text(*id)));
  // replace_entry() reports errors only from steps up to the rename, so after a failure the file
  // still holds the secret.
  if (!moved) {
    warn_file_fallback(moved.error());
    return remember(state, std::move(secret), MasterSecretPlace::File);
  }
  QLOG_INFO(kTarget, "the key store's master secret moved into the Secret Service",
            log::field("folder", folder.path.string()));
  return remember(state, std::move(secret), MasterSecretPlace::SecretService);
}

Result<void> MasterSecrets::store_confirmed(std::string_view id, const SecureBuffer& secret) {
  QUORIN_TRY_VOID(vault_->store(id, secret.span()));
  QUORIN_TRY_ASSIGN(auto back, vault_->lookup(id));
  // An absent or different answer counts as a failed store. Its text carries the unavailable
  // prefix like the vault's own errors.
  if (!back || back->view() != secret.view()) {
    return fail(AgentError::key_store(std::string(kUnavailablePrefix) +
                                      ": the stored secret did not read back"));
  }
  return {};
}

// Logged once per MasterSecrets object, over all its folders, unlike the closed-store warning,
// which is tracked per folder.
void MasterSecrets::warn_file_fallback(const AgentError& why) {
  if (warned_fallback_) return;
  warned_fallback_ = true;
  QLOG_WARN(kTarget,
            "no Secret Service answers; the key store's master secret stays in a file beside the "
            "entries",
            log::error(why));
}

// Builds the cached buffer from the secret's bytes and hands the caller's buffer back, so the
// cache keeps its own SecureBuffer.
SecureBuffer MasterSecrets::remember(FolderState& state, SecureBuffer secret,
                                     MasterSecretPlace place) {
  state.resolved = Resolved{SecureBuffer(secret.span()), place};
  return secret;
}

std::shared_ptr<MasterSecrets> session_master_secrets() {
  // Built at the first call, and only once even when threads race. No bus is contacted until a
  // secret is looked up or stored.
  static const std::shared_ptr<MasterSecrets> secrets =
      std::make_shared<MasterSecrets>(make_secret_service_vault(SecretServiceOptions{}));
  return secrets;
}

}  // namespace quorin::platform::linux_impl
