// The transfer itself: a request set up on a pooled curl handle, the callbacks
// curl calls while it runs (TLS set-up, body, answer head), and what a failure
// is reported as.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/client_identity.hpp"
#include "backend/curl_handle_pool.hpp"
#include "backend/http_client.hpp"
#include "backend/openssl_error.hpp"
#include "backend/tls_roots.hpp"
#include "core/log.hpp"
#include "core/secure_buffer.hpp"

namespace quorin::backend {
namespace {

constexpr std::string_view kLogTarget = "quorin_agent::http";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Everything a transfer's callbacks see.
struct Transfer {
  const ClientIdentity* identity = nullptr;
  X509_STORE* roots = nullptr;
  std::string body;
  bool sensitive = false;  // the answer may carry a token: its growth leaves no copies
  // Whole-body transfers keep at most this much; 0 for streaming ones.
  std::size_t body_limit = 0;
  bool oversize = false;
  curl_off_t announced = -1;  // a refused Content-Length
  const std::function<SinkVerdict(std::uint16_t)>* on_status = nullptr;
  const std::function<SinkVerdict(std::span<const std::uint8_t>)>* on_data = nullptr;
  CURL* easy = nullptr;
  bool status_reported = false;
  bool stopped = false;
  std::string tls_setup_error;
  // The fatal alert an authenticated server sent, if any (see tls_info_callback).
  std::optional<std::uint8_t> peer_alert;
  std::string server_key;  // of the server whose answer came last (see server_key_of)
};

// The transfer running on this thread: curl calls the TLS callbacks on the
// thread of curl_easy_perform, also for connections an earlier transfer opened.
thread_local Transfer* current_transfer = nullptr;

struct CurrentTransfer {
  explicit CurrentTransfer(Transfer& t) { current_transfer = &t; }
  ~CurrentTransfer() { current_transfer = nullptr; }
  CurrentTransfer(const CurrentTransfer&) = delete;
  CurrentTransfer& operator=(const CurrentTransfer&) = delete;
};

// Whether the other end of `ssl` has shown it is a server we trust: its chain
// verified against our roots and its Finished checked (the handshake done).
// Before that, anyone on the path can say anything in its name.
bool server_authenticated(const SSL* ssl) {
  return SSL_is_init_finished(ssl) == 1 && SSL_get0_peer_certificate(ssl) != nullptr &&
         SSL_get_verify_result(ssl) == X509_V_OK;
}

// SHA-256 (hex) of the public key of the server at the other end of `ssl`,
// when it is authenticated; empty otherwise.
std::string server_key_of(const SSL* ssl) {
  if (ssl == nullptr || !server_authenticated(ssl)) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_pubkey_digest(SSL_get0_peer_certificate(ssl), EVP_sha256(), md, &len) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kDigits[md[i] >> 4]);
    hex.push_back(kDigits[md[i] & 0x0F]);
  }
  return hex;
}

// The same for the connection the transfer `easy` is on.
std::string server_key_of(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return {};
  }
  return server_key_of(static_cast<const SSL*>(info->internals));
}

// Notes a fatal alert received from an authenticated server, and that server
// (one we send is ours, not its). An alert in answer to the ClientHello, or
// any before the server proved itself, says nothing of who refused what.
void tls_info_callback(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_READ_ALERT) == 0 || current_transfer == nullptr) return;
  if ((ret >> 8) != SSL3_AL_FATAL || !server_authenticated(ssl)) return;
  current_transfer->peer_alert = static_cast<std::uint8_t>(ret);
  current_transfer->server_key = server_key_of(ssl);
}

// Runs on every new TLS connection: puts in the shared roots (curl loads none
// itself) and installs the client identity.
CURLcode ssl_ctx_callback(CURL*, void* ssl_ctx, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (t->roots == nullptr) return CURLE_SSL_CACERT_BADFILE;  // tls_setup_error says why
  SSL_CTX_set1_cert_store(ctx, t->roots);
  // As curl sets up its own stores: a trusted intermediate may end a chain.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_info_callback(ctx, &tls_info_callback);
  if (t->identity != nullptr) {
    const auto& chain = t->identity->chain;
    if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) {
      t->tls_setup_error = "client certificate: " + openssl_error_text();
      return CURLE_SSL_CERTPROBLEM;
    }
    for (std::size_t i = 1; i < chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
        t->tls_setup_error = "client certificate chain: " + openssl_error_text();
        return CURLE_SSL_CERTPROBLEM;
      }
    }
    if (SSL_CTX_use_PrivateKey(ctx, t->identity->key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      t->tls_setup_error = "client key: " + openssl_error_text();
      return CURLE_SSL_CERTPROBLEM;
    }
  }
  return CURLE_OK;
}

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const std::size_t n = size * count;
  if (t->on_data == nullptr) {
    if (t->body_limit != 0 && n > t->body_limit - t->body.size()) {
      t->oversize = true;
      return 0;  // ends the transfer (CURLE_WRITE_ERROR)
    }
    if (t->sensitive) {
      append_wiping(t->body, std::string_view(data, n));
    } else {
      t->body.append(data, n);
    }
    return n;
  }
  if (!t->status_reported) {
    t->status_reported = true;
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if ((*t->on_status)(static_cast<std::uint16_t>(code)) == SinkVerdict::Stop) {
      t->stopped = true;
      return 0;  // ends the transfer (CURLE_WRITE_ERROR)
    }
  }
  if ((*t->on_data)(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data),
                                                  n)) == SinkVerdict::Stop) {
    t->stopped = true;
    return 0;
  }
  return n;
}

// At the end of each answer head: a whole-body transfer refuses an answer that
// announces more than it keeps, before reading any of its body.
std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const std::size_t n = size * count;
  // Each answer's status line: who sent it (a redirect may lead elsewhere).
  if (std::string_view(data, n).starts_with("HTTP/")) t->server_key = server_key_of(t->easy);
  const bool end_of_head =
      (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  if (!end_of_head || t->body_limit == 0) return n;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || (status >= 300 && status <= 399)) return n;  // no body of ours
  curl_off_t length = -1;
  curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length > static_cast<curl_off_t>(t->body_limit)) {
    t->announced = length;
    return 0;  // ends the transfer (CURLE_WRITE_ERROR)
  }
  return n;
}

// The URL curl was sent to by the last redirect, when it followed one.
std::optional<std::string> redirect_target(CURL* easy) {
  long redirects = 0;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
  char* url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  if (redirects <= 0 || url == nullptr) return std::nullopt;
  return std::string(url);
}

HttpError curl_failure(CURLcode code, const char* errbuf, const Transfer& t,
                       const std::string& url) {
  if (t.announced >= 0) {
    return HttpError{"Body", url,
                     "response body too large: Content-Length " + std::to_string(t.announced) +
                         " exceeds the limit of " + std::to_string(t.body_limit) + " bytes"};
  }
  if (t.oversize) {
    return HttpError{
        "Body", url,
        "response body too large: more than " + std::to_string(t.body_limit) + " bytes"};
  }
  if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    if (auto target = redirect_target(t.easy)) {
      return HttpError{"Redirect", url, "redirect to a non-https URL refused: " + *target};
    }
  }
  std::string kind = "Request";
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = "Timeout";
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      kind = "Connect";
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      kind = "Builder";
      break;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WRITE_ERROR:
      kind = "Body";
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      kind = "Redirect";
      break;
    default:
      break;
  }
  std::string message = t.tls_setup_error;
  if (message.empty()) message = (errbuf != nullptr && *errbuf != '\0') ? errbuf : "";
  if (message.empty()) message = curl_easy_strerror(code);
  return HttpError{kind, url, message, t.peer_alert};
}

// A header value may not carry control bytes (they would end the header line).
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// What curl's URL parser refuses but a browser sends percent-encoded: blanks,
// control bytes, backslashes and non-ASCII bytes. Everything else goes as given.
std::string wire_url(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F || c == '\\') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

struct PreparedTransfer {
  std::string url;
  std::string pool_key;
  bool mtls = false;
  TrustStore trust;
  CurlEasy easy;
  CurlSlist headers;
  char errbuf[CURL_ERROR_SIZE] = {};

  PreparedTransfer() = default;
  PreparedTransfer(const PreparedTransfer&) = delete;
  PreparedTransfer& operator=(const PreparedTransfer&) = delete;
  ~PreparedTransfer() {
    if (easy) {
      HandlePool::instance().give_back(std::move(pool_key), mtls, trust.generation,
                                       std::move(easy));
    }
  }
};

Result<void, HttpError> prepare(PreparedTransfer& p, Transfer& t, const HttpRequest& request,
                                const std::string& user_agent) {
  if (request.build_error) return fail(*request.build_error);
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_value(value) || !valid_header_value(name) || name.empty()) {
      return fail(
          HttpError{"Builder", request.url, "invalid HTTP header value for `" + name + "`"});
    }
  }
  global_init();
  // A bundle that cannot be loaded fails the first TLS connection (not a
  // cleartext request), as a bad file given to curl would.
  if (auto trust = trust_store()) {
    p.trust = std::move(*trust);
    t.roots = p.trust.store.get();
  } else {
    const auto& e = trust.error();
    t.tls_setup_error = e.extra ? "cannot load extra CA file " + e.path.string() + ": " + e.ssl_text
                                : "cannot set up the trusted roots: " + e.ssl_text;
  }
  p.mtls = t.identity != nullptr;
  p.pool_key = (p.mtls ? "mtls:" + t.identity->fingerprint : std::string("plain")) + "@" +
               std::to_string(p.trust.generation);
  p.easy = HandlePool::instance().take(p.pool_key);
  if (!p.easy) return fail(HttpError{"Builder", request.url, "cannot create a curl handle"});
  CURL* c = p.easy.get();
  t.easy = c;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, p.errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  p.url = wire_url(request.url);
  curl_easy_setopt(c, CURLOPT_URL, p.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Never to cleartext: a 307/308 would re-send the body (a password, a token).
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The roots come from the shared store (ssl_ctx_callback): curl parses no bundle.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &ssl_ctx_callback);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_callback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &header_callback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
  // Keep POSTs after a 301/302 a POST? No: behave like browsers (GET), curl's default.
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // No "Expect: 100-continue" round trip for bodies.
  list = curl_slist_append(list, "Expect:");
  p.headers.reset(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, p.headers.get());
  return {};
}

}  // namespace

Result<HttpResponse> HttpClient::perform(const HttpRequest& request) const {
  const auto started = std::chrono::steady_clock::now();
  Transfer t;
  t.identity = identity_.get();
  t.sensitive = request.sensitive;
  t.body_limit = request.method == "HEAD" ? 0 : kMaxAnswerBytes;
  PreparedTransfer p;
  if (auto r = prepare(p, t, request, user_agent_); !r) {
    return fail(AgentError::http(std::move(r).error()));
  }
  curl_easy_setopt(p.easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  const CURLcode code = [&] {
    CurrentTransfer current(t);
    return curl_easy_perform(p.easy.get());
  }();
  if (request.sensitive) {
    // The headers list held a copy of the token.
    for (curl_slist* s = p.headers.get(); s != nullptr; s = s->next) {
      secure_zero(s->data, std::strlen(s->data));
    }
  }
  answered_by_->set(t.server_key);
  long status = 0;
  curl_easy_getinfo(p.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (log::enabled(log::Level::Debug, kLogTarget)) {
    long connects = 0;
    curl_easy_getinfo(p.easy.get(), CURLINFO_NUM_CONNECTS, &connects);
    const auto elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    QLOG_DEBUG(kLogTarget, "request finished", log::field("method", request.method),
               log::field("url", request.url), log::field("status", status),
               log::field("new_connections", connects),
               log::display("elapsed_ms", fmt::format("{:.2f}", elapsed)));
  }
  if (code != CURLE_OK) {
    auto failure = curl_failure(code, p.errbuf, t, request.url);
    secure_zero(t.body.data(), t.body.size());
    return fail(AgentError::http(std::move(failure)));
  }
  return HttpResponse{static_cast<std::uint16_t>(status), std::move(t.body)};
}

Result<StreamResult> HttpClient::perform_streaming(
    const HttpRequest& request, const StreamOptions& options,
    const std::function<SinkVerdict(std::uint16_t)>& on_status,
    const std::function<SinkVerdict(std::span<const std::uint8_t>)>& on_data) const {
  Transfer t;
  t.identity = identity_.get();
  t.on_status = &on_status;
  t.on_data = &on_data;
  PreparedTransfer p;
  if (auto r = prepare(p, t, request, user_agent_); !r) {
    return fail(AgentError::http(std::move(r).error()));
  }
  CURL* c = p.easy.get();
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
  // Fails when fewer than 1 byte per second arrive for the stall period.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  const CURLcode code = [&] {
    CurrentTransfer current(t);
    return curl_easy_perform(c);
  }();
  answered_by_->set(t.server_key);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_WRITE_ERROR && t.stopped) {
    return StreamResult{static_cast<std::uint16_t>(status), true};
  }
  if (code != CURLE_OK) {
    return fail(AgentError::http(curl_failure(code, p.errbuf, t, request.url)));
  }
  if (!t.status_reported) {
    // An empty body: the sink still learns the status.
    t.status_reported = true;
    if (on_status(static_cast<std::uint16_t>(status)) == SinkVerdict::Stop) {
      return StreamResult{static_cast<std::uint16_t>(status), true};
    }
  }
  return StreamResult{static_cast<std::uint16_t>(status), false};
}

}  // namespace quorin::backend
