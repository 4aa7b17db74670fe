/*
 * Runs the agent's top-level commands: enrolling, getting a support code with typed or saved
 * credentials, forgetting those credentials and downloading an update. The short forms load the
 * configuration or open the key store as needed; the support-code and forget commands then call a
 * _with variant that takes these as arguments. A successful login with `remember` set saves the
 * email and password that auto_support_code later reads and forget_session removes.
 */
#include "backend/commands.hpp"

#include "backend/pairing.hpp"

namespace quorin::backend {

using platform::KeyId;

Task<Result<EnrollmentInfo>> ensure_enrolled() {
  const ApiConfig config = load_api_config();
  auto store = platform::open_key_store();
  // Awaited here because the configuration and the store are locals of this coroutine and have to
  // outlive the work that refers to them.
  co_return co_await enroll_if_needed(config, *store);
}

Task<Result<SupportCodeResult>> get_support_code_with(const ApiConfig& config,
                                                      platform::SecureStore& store,
                                                      std::string email, SecureBuffer password,
                                                      bool remember) {
  // Copied up front, as login_and_pair takes the password by move. The email is passed without a
  // move because it is needed again for saving.
  SecureBuffer saved_password(password.span());
  QUORIN_CO_TRY_ASSIGN(auto result,
                       co_await login_and_pair(email, std::move(password), config, store));
  // Reached only after a successful login, so rejected credentials are not saved. Failed writes
  // are ignored, since the support code is valid without them. With `remember` false, a login
  // saved earlier is left in place.
  if (remember) {
    co_await run_blocking([&] {
      (void)store.set_bytes(KeyId::SavedEmail, email);
      (void)store.set(KeyId::SavedPassword, std::move(saved_password));
    });
  }
  co_return result;
}

Task<Result<SupportCodeResult>> get_support_code(std::string email, std::string password,
                                                 bool remember) {
  SecureBuffer secret(password);
  // The wipe follows the copy into the SecureBuffer and clears this coroutine's own string; a copy
  // kept by the caller is not affected.
  secure_zero(password.data(), password.size());
  const ApiConfig config = load_api_config();
  auto store = platform::open_key_store();
  co_return co_await get_support_code_with(config, *store, std::move(email), std::move(secret),
                                           remember);
}

Task<Result<SupportCodeResult, CommandFailure>> auto_support_code_with(
    const ApiConfig& config, platform::SecureStore& store) {
  struct Saved {
    std::optional<std::string> email;
    std::optional<SecureBuffer> password;
  };
  // A store error is treated like a missing entry, and the password is not read when there is no
  // email. Either gap leads to the kNoSavedSession failure below, without a login attempt.
  Saved saved = co_await run_blocking([&store] {
    Saved s;
    auto email = store.get_string(KeyId::SavedEmail);
    if (!email || !*email) return s;
    s.email = std::move(**email);
    auto password = store.get_string(KeyId::SavedPassword);
    if (password && *password) {
      s.password = SecureBuffer(**password);
      // get_string returns an ordinary string, so its bytes are overwritten once the SecureBuffer
      // has its copy.
      secure_zero((**password).data(), (**password).size());
    }
    return s;
  });
  if (!saved.email || !saved.password) {
    co_return fail(CommandFailure{std::string(kNoSavedSession)});
  }
  auto result =
      co_await login_and_pair(std::move(*saved.email), std::move(*saved.password), config, store);
  // This command's failures carry display text only, so the error kind is no longer available to
  // the caller.
  if (!result) co_return fail(CommandFailure{result.error().display()});
  co_return std::move(*result);
}

Task<Result<SupportCodeResult, CommandFailure>> auto_support_code() {
  const ApiConfig config = load_api_config();
  auto store = platform::open_key_store();
  co_return co_await auto_support_code_with(config, *store);
}

// Both removals are attempted, whatever the first returns. Losing either entry is enough for
// auto_support_code to report no saved session. The store is used directly on the calling thread,
// not through run_blocking.
void forget_session_with(platform::SecureStore& store) {
  (void)store.remove(KeyId::SavedEmail);
  (void)store.remove(KeyId::SavedPassword);
}

void forget_session() {
  auto store = platform::open_key_store();
  forget_session_with(*store);
}

Task<Result<std::optional<StagedUpdate>>> download_update() {
  const ApiConfig config = load_api_config();
  // The empty braces leave the second option value-initialised. Awaiting here keeps `config` alive
  // for the whole download.
  co_return co_await download_update_with(config, DownloadOptions{staging_folder(), {}},
                                          staged_updates());
}

}  // namespace quorin::backend
