/*
 * Runs the two consent commands by opening what they need, awaiting one backend call and turning
 * its error into display text. Each has an outer form that loads the configuration and opens the
 * key store, and an inner `_with` form that borrows both by reference. The answer passes the
 * access lock first; listing does not.
 */
#include "shell/commands/consent_commands.hpp"

#include "backend/api_client.hpp"
#include "shell/commands/access_lock.hpp"

namespace quorin::shell {

Task<Result<std::vector<backend::PendingConsent>, std::string>> poll_pending_consent_with(
    const ApiConfig& config, platform::SecureStore& store) {
  auto pending = co_await backend::fetch_pending_consent(config, store);
  if (!pending) co_return fail(pending.error().display());
  co_return std::move(*pending);
}

Task<Result<std::vector<backend::PendingConsent>, std::string>> poll_pending_consent() {
  const ApiConfig config = load_api_config();
  auto store = platform::open_key_store();
  // Awaited here rather than handed back as a task: config and store live in this coroutine's
  // frame, and the inner coroutine holds references to them until it finishes.
  co_return co_await poll_pending_consent_with(config, *store);
}

Task<Result<void, std::string>> respond_consent_with(const ApiConfig& config,
                                                     platform::SecureStore& store,
                                                     RespondConsentArgs args) {
  // Both answers are sent: `accept` false is a request carrying a refusal, not a skipped call.
  auto sent = co_await backend::send_consent(config, store, args.sessionId, args.accept);
  if (!sent) co_return fail(sent.error().display());
  co_return Result<void, std::string>();
}

Task<Result<void, std::string>> respond_consent(session::SessionStatus session,
                                                RespondConsentArgs args) {
  // Comes before the configuration and key store are opened, so a refused command touches neither.
  // The `_with` form does not repeat this check.
  if (auto allowed = check_access_change("respond_consent", session); !allowed) co_return allowed;
  const ApiConfig config = load_api_config();
  auto store = platform::open_key_store();
  co_return co_await respond_consent_with(config, *store, std::move(args));
}

}  // namespace quorin::shell
