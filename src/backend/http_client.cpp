#include "backend/http_client.hpp"

#include <algorithm>
#include <cctype>

#include "backend/client_identity.hpp"
#include "backend/identity_cache.hpp"
#include "core/secure_buffer.hpp"

namespace quorin::backend {

HttpRequest::~HttpRequest() {
  if (!sensitive) return;
  if (body) secure_zero(body->data(), body->size());
  for (auto& [name, value] : headers) secure_zero(value.data(), value.size());
}

bool HttpRequest::has_header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

Result<HttpClient> HttpClient::plain() {
  return HttpClient(std::string(kPlainUserAgent), kPlainTimeout, nullptr);
}

Result<HttpClient> HttpClient::mtls(platform::SecureStore& store) {
  using platform::KeyId;
  QUORIN_TRY_ASSIGN(auto cert, store.get(KeyId::AgentCert));
  if (!cert) return fail(AgentError::not_paired());
  SecureBuffer joined;
  // A renewal stores the new pair in agent_cert first: a key found there is
  // the one that matches, whatever agent_cert_key holds at that moment.
  if (cert->view().find("PRIVATE KEY-----") != std::string_view::npos) {
    joined = std::move(*cert);
  } else {
    QUORIN_TRY_ASSIGN(auto key, store.get(KeyId::AgentCertKey));
    if (!key) return fail(AgentError::not_paired());
    joined.reserve(cert->size() + key->size() + 1);
    joined.append(cert->span());
    if (cert->empty() || cert->view().back() != '\n') joined.append(std::string_view("\n"));
    joined.append(key->span());
  }
  // Decoding the key costs more than the rest of a poll: an unchanged pair
  // (the same stored bytes) reuses the identity parsed last time.
  auto identity = cached_client_identity(joined.view());
  if (!identity) return fail(AgentError::certificate("from_pem: " + identity.error()));
  return HttpClient(std::string(kMtlsUserAgent), kMtlsTimeout, std::move(*identity));
}

std::string_view HttpClient::identity_fingerprint() const {
  return identity_ != nullptr ? std::string_view(identity_->fingerprint) : std::string_view();
}

// Sends on the blocking pool; the work item owns the request.
Task<Result<HttpResponse>> send(const HttpClient& client, HttpRequest request) {
  return run_blocking([&client, request = std::move(request)]() -> Result<HttpResponse> {
    return client.perform(request);
  });
}

}  // namespace quorin::backend
