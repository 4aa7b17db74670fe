/*
 * Sends the backend's endpoint calls and turns each answer into a typed result. Calls that post a
 * record and read one back go through post_record, which builds, sends, parses and, for sensitive
 * requests, wipes the answer text. The device calls first read the device id from the store, then
 * build a mutual-TLS client, then send, and pass the outcome through judged so that success and
 * failure alike are noted against the stored identity. A call that stops before sending, for want
 * of an id or a client, is not judged.
 */
#include "backend/api_client.hpp"

#include "backend/refused_identity.hpp"
#include "core/secure_buffer.hpp"

namespace quorin::backend {
namespace {

// Shared path of the calls that post a record and expect one back. The client and body are held by
// reference and the token as a view, so the caller keeps all three alive until the task has
// finished; the URL is owned by the coroutine.
template <class Answer, class Body>
Task<Result<Answer>> post_record(const HttpClient& client, std::string url, const Body& body,
                                 std::optional<std::string_view> token = std::nullopt,
                                 bool sensitive = false) {
  HttpRequest request = set_json_body(api_post(url), body);
  if (token) request = bearer_auth(std::move(request), *token);
  // The flag is only ever raised here: sensitive == false does not undo what bearer_auth has set
  // for a request with a token.
  if (sensitive) request.sensitive = true;
  // Read before the request is moved into send on the next line, since the moved-from object can't
  // be relied on afterwards.
  const bool wipe_answer = request.sensitive;  // e.g. the login answer's access token
  QUORIN_CO_TRY_ASSIGN(auto response, co_await send(client, std::move(request)));
  // Parsing comes before the wipe because it reads the same body. The parsed result, error or
  // record, is returned only after the raw text has been overwritten.
  auto answer = read_api_response<Answer>(response);
  if (wipe_answer) secure_wipe(response.body);
  co_return answer;
}

// Two layers are unwrapped: a failed read returns the store's own error, while a read that works
// but finds no entry becomes NotPaired. Callers such as fetch_pending_consent rely on that
// difference.
Task<Result<std::string>> stored_device_id(platform::SecureStore& store) {
  auto id = co_await run_blocking([&store] { return store.get_string(platform::KeyId::DeviceId); });
  if (!id) co_return fail(std::move(id).error());
  if (!*id) co_return fail(AgentError::not_paired());
  co_return std::move(**id);
}

// Building this client reads the store, so it runs through run_blocking like the other store
// access here. The store must outlive the task.
Task<Result<HttpClient>> mtls_client(platform::SecureStore& store) {
  co_return co_await run_blocking([&store] { return HttpClient::mtls(store); });
}

// A device call's outcome, once what it says of the identity is noted.
template <class T>
Task<Result<T>> judged(const ApiConfig& config, platform::SecureStore& store,
                       const HttpClient& client, Result<T> outcome) {
  // A null pointer stands for success. The outcome is a by-value parameter, so it lives in this
  // coroutine's frame and the pointer to its error stays valid while the judging is awaited; the
  // outcome itself is then returned unchanged.
  co_await judge_device_call(config, store, client, outcome ? nullptr : &outcome.error());
  co_return outcome;
}

}  // namespace

// Hands back post_record's task without being a coroutine itself, so `body` and `client` must live
// until the caller has awaited it. The same holds for the other post_ functions below.
Task<Result<EnrollResponse>> post_enroll(const HttpClient& client, const ApiConfig& config,
                                         const EnrollRequest& body) {
  return post_record<EnrollResponse>(client, config.api_url(kEnrollPath), body);
}

// No bearer token is involved, so nothing else would mark this request sensitive. The explicit
// flag also gets the answer's text wiped after parsing.
Task<Result<LoginResponse>> post_login(const HttpClient& client, const ApiConfig& config,
                                       const LoginRequest& body) {
  return post_record<LoginResponse>(client, config.api_url(kLoginPath), body, std::nullopt,
                                    /*sensitive=*/true);
}

// The token makes bearer_auth mark the request sensitive, so the answer text is wiped here too
// without passing the flag.
Task<Result<PairResponse>> post_pair(const HttpClient& client, const ApiConfig& config,
                                     const PairRequest& body, std::string_view access_token) {
  return post_record<PairResponse>(client, config.api_url(kPairPath), body, access_token);
}

Task<Result<QuickSupportCodeResponse>> post_quick_support_code(const HttpClient& client,
                                                               const ApiConfig& config,
                                                               const QuickSupportCodeRequest& body,
                                                               std::string_view access_token) {
  return post_record<QuickSupportCodeResponse>(client, config.api_url(kQuickSupportCodePath), body,
                                               access_token);
}

Task<Result<HeartbeatResponse>> post_heartbeat(const HttpClient& client, const ApiConfig& config,
                                               const HeartbeatRequest& body) {
  return post_record<HeartbeatResponse>(client, config.api_url(kHeartbeatPath), body);
}

Task<Result<CertRefreshResponse>> post_cert_refresh(const HttpClient& client,
                                                    const ApiConfig& config,
                                                    const CertRefreshRequest& body) {
  return post_record<CertRefreshResponse>(client, config.api_url(kCertRefreshPath), body);
}

// For platform `linux`, channel `beta` and current `1.4.0` the query is
// `?platform=linux&channel=beta&current=1.4.0`. Values must already be fit for a URL.
std::string update_check_url(const ApiConfig& config, std::string_view platform,
                             std::string_view channel, std::string_view current) {
  std::string path(kUpdateCheckPath);
  path += "?platform=";
  path += platform;
  path += "&channel=";
  path += channel;
  path += "&current=";
  path += current;
  return config.api_url(path);
}

Task<Result<UpdateCheckResponse>> get_update_check(const HttpClient& client,
                                                   const ApiConfig& config,
                                                   std::string_view platform,
                                                   std::string_view channel) {
  // The version reported as current is the agent's own, taken from the configuration. With no body
  // to serialise, the request skips post_record but its answer is read from the same envelope.
  HttpRequest request =
      api_request("GET", update_check_url(config, platform, channel, config.agent_version));
  QUORIN_CO_TRY_ASSIGN(auto response, co_await send(client, std::move(request)));
  co_return read_api_response<UpdateCheckResponse>(response);
}

Task<Result<SessionPollResponse>> try_session_poll(const HttpClient& client,
                                                   const ApiConfig& config,
                                                   std::string_view device_id) {
  // The body is a local, so the task is awaited here instead of being handed back: returning it
  // directly would leave post_record with a reference to a destroyed object.
  const DeviceIdBody body{std::string(device_id)};
  co_return co_await post_record<SessionPollResponse>(client, config.api_url(kSessionPollPath),
                                                      body);
}

Task<Result<SessionPollResponse>> fetch_pending_session(const ApiConfig& config,
                                                        platform::SecureStore& store) {
  QUORIN_CO_TRY_ASSIGN(auto device_id, co_await stored_device_id(store));
  QUORIN_CO_TRY_ASSIGN(auto client, co_await mtls_client(store));
  const DeviceIdBody body{device_id};
  // The inner co_await finishes first, so judged receives a complete outcome. A transport error,
  // an error status and an unreadable answer all reach it as failures.
  co_return co_await judged(
      config, store, client,
      co_await post_record<SessionPollResponse>(client, config.api_url(kSessionPollPath), body));
}

Task<Result<std::vector<PendingConsent>>> fetch_pending_consent(const ApiConfig& config,
                                                                platform::SecureStore& store) {
  auto device_id = co_await stored_device_id(store);
  if (!device_id) {
    // Only a missing device id counts as having nothing pending. Other store errors are returned,
    // and so is a failure to build the client further down.
    if (device_id.error().kind() == AgentError::Kind::NotPaired) {
      co_return std::vector<PendingConsent>{};
    }
    co_return fail(std::move(device_id).error());
  }
  QUORIN_CO_TRY_ASSIGN(auto client, co_await mtls_client(store));
  const DeviceIdBody body{*device_id};
  QUORIN_CO_TRY_ASSIGN(auto answer,
                       co_await judged(config, store, client,
                                       co_await post_record<PendingConsentResponse>(
                                           client, config.api_url(kPendingConsentPath), body)));
  co_return std::move(answer.pending);
}

Task<Result<void>> send_consent(const ApiConfig& config, platform::SecureStore& store,
                                std::string_view session_id, bool accept) {
  QUORIN_CO_TRY_ASSIGN(auto device_id, co_await stored_device_id(store));
  QUORIN_CO_TRY_ASSIGN(auto client, co_await mtls_client(store));
  HttpRequest request = set_json_body(api_post(config.api_url(kConsentPath)),
                                      consent_body(accept, device_id, session_id));
  // The result is kept whole instead of being unwrapped with QUORIN_CO_TRY_ASSIGN, because an
  // early return on a failed send would bypass judged.
  auto response = co_await send(client, std::move(request));
  co_return co_await judged(config, store, client,
                            response ? read_no_record_response(*response)
                                     : Result<void>(fail(std::move(response).error())));
}

Task<Result<void>> send_unattended_password(const ApiConfig& config, platform::SecureStore& store,
                                            const std::optional<std::string>& password) {
  QUORIN_CO_TRY_ASSIGN(auto device_id, co_await stored_device_id(store));
  QUORIN_CO_TRY_ASSIGN(auto client, co_await mtls_client(store));
  HttpRequest request = set_json_body(api_post(config.api_url(kUnattendedPasswordPath)),
                                      unattended_password_body(device_id, password));
  // Set by hand, as there is no bearer token to do it and the body carries the password. It must
  // come before the request is moved into send.
  request.sensitive = true;
  auto response = co_await send(client, std::move(request));
  co_return co_await judged(config, store, client,
                            response ? read_no_record_response(*response)
                                     : Result<void>(fail(std::move(response).error())));
}

}  // namespace quorin::backend
