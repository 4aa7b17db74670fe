/*
 * Runs the backend's support-code flows for the page and turns their errors into texts. The two
 * login commands first ask check_access_change, and only then load the configuration, open the key
 * store and hand both to their `_with` variant, which makes no access check of its own. Forgetting
 * the login passes the same check but is synchronous.
 */
#include "shell/commands/support_code_commands.hpp"

#include "backend/commands.hpp"
#include "core/secure_buffer.hpp"
#include "shell/commands/access_lock.hpp"

namespace quorin::shell {

Task<Result<backend::SupportCodeResult, std::string>> get_support_code_with(
    const ApiConfig& config, platform::SecureStore& store, GetSupportCodeArgs args) {
  // Built before the wipe below; the other order would fill the buffer with zeros.
  SecureBuffer password(args.password);
  secure_zero(args.password.data(), args.password.size());
  auto result = co_await backend::get_support_code_with(
      config, store, std::move(args.email), std::move(password), args.remember.value_or(false));
  if (!result) co_return fail(result.error().display());
  co_return std::move(*result);
}

Task<Result<backend::SupportCodeResult, std::string>> get_support_code(
    session::SessionStatus session, GetSupportCodeArgs args) {
  if (auto allowed = check_access_change("get_support_code", session); !allowed) {
    // A refused call does not reach the flow that wipes the password, so it is wiped here.
    secure_zero(args.password.data(), args.password.size());
    co_return fail(std::move(allowed).error());
  }
  const ApiConfig config = load_api_config();
  auto store = platform::open_key_store();
  // `config` and the store are passed by reference. Awaiting here keeps this coroutine's frame,
  // which owns both, alive until the flow ends.
  co_return co_await get_support_code_with(config, *store, std::move(args));
}

Task<Result<backend::SupportCodeResult, std::string>> auto_support_code_with(
    const ApiConfig& config, platform::SecureStore& store) {
  auto result = co_await backend::auto_support_code_with(config, store);
  if (!result) co_return fail(std::move(result.error().text));
  co_return std::move(*result);
}

Task<Result<backend::SupportCodeResult, std::string>> auto_support_code(
    session::SessionStatus session) {
  if (auto allowed = check_access_change("auto_support_code", session); !allowed) {
    co_return fail(std::move(allowed).error());
  }
  const ApiConfig config = load_api_config();
  auto store = platform::open_key_store();
  co_return co_await auto_support_code_with(config, *store);
}

Result<void, std::string> forget_saved_login(const session::SessionStatus& session) {
  if (auto allowed = check_access_change("forget_session", session); !allowed) return allowed;
  backend::forget_session();
  return {};
}

}  // namespace quorin::shell
