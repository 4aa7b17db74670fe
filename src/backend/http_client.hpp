// HTTPS clients on libcurl: the plain client and the mutual-TLS client that
// presents the agent's certificate. A client is built per operation and dropped
// at its end, so a renewed certificate is presented from the next operation on.
// Connections are kept alive between operations, each only for the identity it
// was opened with. Redirects are followed to https only.
// Transfers block: callers run them through run_blocking (see send()).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/key_store.hpp"

namespace quorin::backend {

inline constexpr std::string_view kPlainUserAgent = "quorin-agent/0.2.8";
inline constexpr std::string_view kMtlsUserAgent = "quorin-agent/0.2.8 (mtls)";
inline constexpr std::chrono::seconds kPlainTimeout{30};
inline constexpr std::chrono::seconds kMtlsTimeout{15};
// The longest answer a whole-body request keeps; a longer one fails (a larger
// Content-Length before its body is read). Streamed transfers set their own cap.
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

// A certificate chain with its private key, parsed and checked with OpenSSL.
class ClientIdentity;

// Reads PEM blocks in order: certificate blocks form the chain, private-key
// blocks (PKCS#8, PKCS#1, SEC1) are collected and the last one is used. Any other
// block, text that is not PEM, a text without a certificate or without a key, or
// a key that is not the first certificate's fails with the reason (the caller
// wraps it as "from_pem: {}").
Result<std::shared_ptr<const ClientIdentity>, std::string> parse_client_identity(
    std::string_view pem);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // A problem found while the request was built (bad header value, ...): the
  // request fails with it when sent, before anything goes over the network.
  std::optional<HttpError> build_error;
  // Wiped when the request is released (it carries a password or a token).
  bool sensitive = false;

  HttpRequest() = default;
  HttpRequest(HttpRequest&&) noexcept = default;
  HttpRequest& operator=(HttpRequest&&) noexcept = default;
  ~HttpRequest();

  bool has_header(std::string_view name) const;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
  bool is_success() const { return status >= 200 && status <= 299; }
};

// What a streaming sink tells the transfer after each chunk.
enum class SinkVerdict : std::uint8_t { Continue, Stop };

struct StreamOptions {
  // The transfer fails when no byte arrives for this long (instead of a total limit).
  std::chrono::seconds stall_timeout{60};
  std::chrono::seconds connect_timeout{30};
};

struct StreamResult {
  std::uint16_t status = 0;
  bool stopped = false;  // the sink asked to stop
};

class HttpClient {
 public:
  // The plain client ("quorin-agent/0.2.8", 30 s total).
  static Result<HttpClient> plain();
  // The mutual-TLS client ("quorin-agent/0.2.8 (mtls)", 15 s total) with the
  // stored `agent_cert` and `agent_cert_key`.
  static Result<HttpClient> mtls(platform::SecureStore& store);

  const std::string& user_agent() const { return user_agent_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  bool has_identity() const { return identity_ != nullptr; }
  // SHA-256 (hex) of the certificate the client presents; empty without one.
  std::string_view identity_fingerprint() const;
  // SHA-256 (hex) of the public key of the server whose answer (or fatal
  // alert) this client received last, when that server was authenticated (its
  // chain verified against the trusted roots, its handshake finished); empty
  // when the last transfer got neither from such a server.
  std::string server_key() const { return answered_by_->get(); }

  // One whole request, body read completely. Blocking.
  Result<HttpResponse> perform(const HttpRequest& request) const;
  // A GET whose body goes chunk by chunk to `on_status` (once, when the answer
  // head has arrived; Stop ends the transfer) and `on_data`. Blocking.
  Result<StreamResult> perform_streaming(
      const HttpRequest& request, const StreamOptions& options,
      const std::function<SinkVerdict(std::uint16_t status)>& on_status,
      const std::function<SinkVerdict(std::span<const std::uint8_t>)>& on_data) const;

 private:
  // Written by the transfer (on the blocking pool), read by the caller after it.
  class AnsweredBy {
   public:
    void set(std::string key) {
      std::lock_guard lock(mutex_);
      key_ = std::move(key);
    }
    std::string get() const {
      std::lock_guard lock(mutex_);
      return key_;
    }

   private:
    mutable std::mutex mutex_;
    std::string key_;
  };

  HttpClient(std::string user_agent, std::chrono::milliseconds timeout,
             std::shared_ptr<const ClientIdentity> identity)
      : user_agent_(std::move(user_agent)),
        timeout_(timeout),
        identity_(std::move(identity)),
        answered_by_(std::make_shared<AnsweredBy>()) {}

  std::string user_agent_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<const ClientIdentity> identity_;
  std::shared_ptr<AnsweredBy> answered_by_;
};

// Sends `request` on the blocking pool and resumes on the caller's executor.
Task<Result<HttpResponse>> send(const HttpClient& client, HttpRequest request);

}  // namespace quorin::backend
