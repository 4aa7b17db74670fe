#include "backend/http_client.hpp"
#include "backend/openssl_error.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

#include "backend/tls_roots.hpp"
#include "core/log.hpp"
#include "core/secure_buffer.hpp"

namespace quorin::backend {

class ClientIdentity {
 public:
  struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
  };
  struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::vector<std::unique_ptr<X509, X509Free>> chain;
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  // SHA-256 of the leaf certificate: which identity a kept connection presented.
  std::string fingerprint;
};

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

struct Tlv {
  std::uint8_t tag;
  std::size_t header;
  std::size_t length;
};

// One DER element at the start of `der`; nullopt when it does not fit.
std::optional<Tlv> read_tlv(std::span<const std::uint8_t> der) {
  if (der.size() < 2) return std::nullopt;
  const std::uint8_t tag = der[0];
  std::size_t length = der[1];
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t bytes = length & 0x7F;
    if (bytes == 0 || bytes > 3 || der.size() < 2 + bytes) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | der[2 + i];
    header += bytes;
  }
  if (der.size() - header < length) return std::nullopt;
  return Tlv{tag, header, length};
}

void append_tlv(std::vector<std::uint8_t>& out, std::uint8_t tag,
                std::span<const std::uint8_t> content) {
  out.push_back(tag);
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFF) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
}

// OpenSSL 3.0 reads only version-1 PKCS#8; the agent's keys are version 2
// (OneAsymmetricKey, RFC 5958) with the public key attached. Rewrites such a
// document as version 1 without the public key; nullopt when it is not one.
std::optional<SecureBuffer> pkcs8_v2_as_v1(std::span<const std::uint8_t> der) {
  const auto outer = read_tlv(der);
  if (!outer || outer->tag != 0x30 || outer->header + outer->length != der.size()) {
    return std::nullopt;
  }
  auto rest = der.subspan(outer->header, outer->length);
  std::vector<std::uint8_t> body;
  body.reserve(der.size());
  int index = 0;
  bool v2 = false;
  while (!rest.empty()) {
    const auto el = read_tlv(rest);
    if (!el) {
      secure_zero(body.data(), body.size());
      return std::nullopt;
    }
    const auto whole = rest.subspan(0, el->header + el->length);
    if (index == 0) {
      // version INTEGER: 1 means v2.
      if (el->tag != 0x02 || el->length != 1 || whole[el->header] != 0x01) return std::nullopt;
      v2 = true;
      const std::uint8_t zero = 0;
      append_tlv(body, 0x02, std::span<const std::uint8_t>(&zero, 1));
    } else if (el->tag != 0x81 && el->tag != 0xA1) {  // drop [1] publicKey
      body.insert(body.end(), whole.begin(), whole.end());
    }
    rest = rest.subspan(whole.size());
    ++index;
  }
  if (!v2) return std::nullopt;
  std::vector<std::uint8_t> out;
  append_tlv(out, 0x30, body);
  secure_zero(body.data(), body.size());
  SecureBuffer result(out);
  secure_zero(out.data(), out.size());
  return result;
}

EVP_PKEY* decode_pkcs8(const unsigned char* data, long len) {
  const unsigned char* p = data;
  if (EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, len)) return key;
  auto v1 = pkcs8_v2_as_v1(std::span<const std::uint8_t>(data, static_cast<std::size_t>(len)));
  if (!v1) return nullptr;
  ERR_clear_error();
  const unsigned char* q = v1->data();
  return d2i_AutoPrivateKey(nullptr, &q, static_cast<long>(v1->size()));
}

}  // namespace

Result<std::shared_ptr<const ClientIdentity>, std::string> parse_client_identity(
    std::string_view pem) {
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail(openssl_error_text());
  auto identity = std::make_shared<ClientIdentity>();
  bool saw_block = false;
  while (true) {
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &raw_name, &raw_header, &raw_data, &len) != 1) {
      const unsigned long code = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        if (!saw_block) return fail(std::string("no PEM blocks found"));
        break;  // no further block
      }
      return fail(std::string("invalid PEM block"));
    }
    saw_block = true;
    std::unique_ptr<char, OpensslFree> name(raw_name);
    std::unique_ptr<char, OpensslFree> header(raw_header);
    std::unique_ptr<unsigned char, OpensslFree> data(raw_data);
    const std::string_view label(name.get());
    const unsigned char* p = data.get();
    if (label == "CERTIFICATE") {
      std::unique_ptr<X509, ClientIdentity::X509Free> cert(d2i_X509(nullptr, &p, len));
      if (!cert) return fail("invalid certificate: " + openssl_error_text());
      identity->chain.push_back(std::move(cert));
    } else if (label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY") {
      EVP_PKEY* key = nullptr;
      if (label == "PRIVATE KEY")
        key = decode_pkcs8(data.get(), len);
      else if (label == "RSA PRIVATE KEY")
        key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
      else
        key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
      OPENSSL_cleanse(data.get(), static_cast<std::size_t>(len));
      if (key == nullptr) return fail("invalid private key: " + openssl_error_text());
      identity->key.reset(key);
    } else {
      if (len > 0) OPENSSL_cleanse(data.get(), static_cast<std::size_t>(len));
      return fail("unexpected PEM block `" + std::string(label) + "`");
    }
  }
  if (identity->chain.empty()) return fail(std::string("no certificate found in PEM text"));
  if (!identity->key) return fail(std::string("no private key found in PEM text"));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (X509_digest(identity->chain.front().get(), EVP_sha256(), md, &md_len) != 1) {
    return fail("invalid certificate: " + openssl_error_text());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < md_len; ++i) {
    identity->fingerprint += kHex[md[i] >> 4];
    identity->fingerprint += kHex[md[i] & 0x0F];
  }
  return std::shared_ptr<const ClientIdentity>(std::move(identity));
}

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
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  const bool digested =
      EVP_Digest(joined.data(), joined.size(), digest, &digest_len, EVP_sha256(), nullptr) == 1;
  const std::string stored_digest(reinterpret_cast<const char*>(digest), digested ? digest_len : 0);
  struct Cache {
    std::mutex mutex;
    std::string digest;
    std::shared_ptr<const ClientIdentity> identity;
  };
  static Cache* cache = new Cache();  // never destroyed (see HandlePool)
  if (digested) {
    std::lock_guard lock(cache->mutex);
    if (cache->identity && cache->digest == stored_digest) {
      return HttpClient(std::string(kMtlsUserAgent), kMtlsTimeout, cache->identity);
    }
  }
  auto identity = parse_client_identity(joined.view());
  if (!identity) return fail(AgentError::certificate("from_pem: " + identity.error()));
  if (digested) {
    std::lock_guard lock(cache->mutex);
    cache->digest = stored_digest;
    cache->identity = *identity;
  }
  return HttpClient(std::string(kMtlsUserAgent), kMtlsTimeout, std::move(*identity));
}

namespace {

constexpr std::string_view kLogTarget = "quorin_agent::http";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlEasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlSlistFree {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;

// Idle curl handles with the connections (and TLS sessions) they keep open, so
// that the next request to the same backend skips the TCP and TLS set-up. A
// handle is used by one transfer at a time (curl's connection cache may not be
// shared between threads), and is kept under the key of what its connections
// were made with: the client identity presented and the trust store that
// verified the server. A handle is only ever taken for the same key, and a
// newer mutual-TLS identity or trust store retires every handle of an older one.
class HandlePool {
 public:
  // Never destroyed: closing its connections at exit would run after
  // OpenSSL's own clean-up.
  static HandlePool& instance() {
    static HandlePool* pool = new HandlePool();
    return *pool;
  }

  CurlEasy take(const std::string& key) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key == key) {
          CurlEasy easy = std::move(it->easy);
          idle_.erase(std::next(it).base());
          return easy;
        }
      }
    }
    return CurlEasy(curl_easy_init());
  }

  void give_back(std::string key, bool mtls, std::uint64_t trust_generation, CurlEasy easy) {
    // Drops every option (and the pointers into the finished transfer) but keeps
    // the connections.
    curl_easy_reset(easy.get());
    std::vector<CurlEasy> retired;  // closed outside the lock
    {
      std::lock_guard lock(mutex_);
      for (auto it = idle_.begin(); it != idle_.end();) {
        const bool stale =
            it->trust_generation < trust_generation || (mtls && it->mtls && it->key != key);
        if (stale) {
          retired.push_back(std::move(it->easy));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      if (trust_generation < newest_generation_) {
        retired.push_back(std::move(easy));
      } else {
        newest_generation_ = trust_generation;
        idle_.push_back(Idle{std::move(key), mtls, trust_generation, std::move(easy)});
        if (idle_.size() > kMaxIdle) {
          retired.push_back(std::move(idle_.front().easy));
          idle_.erase(idle_.begin());
        }
      }
    }
  }

 private:
  static constexpr std::size_t kMaxIdle = 6;
  struct Idle {
    std::string key;
    bool mtls;
    std::uint64_t trust_generation;
    CurlEasy easy;
  };
  std::mutex mutex_;
  std::vector<Idle> idle_;
  std::uint64_t newest_generation_ = 0;
};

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
};

// Runs on every new TLS connection: puts in the shared roots (curl loads none
// itself) and installs the client identity.
CURLcode ssl_ctx_callback(CURL*, void* ssl_ctx, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (t->roots == nullptr) return CURLE_SSL_CACERT_BADFILE;  // tls_setup_error says why
  SSL_CTX_set1_cert_store(ctx, t->roots);
  // As curl sets up its own stores: a trusted intermediate may end a chain.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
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
  return HttpError{kind, url, message};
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
  const CURLcode code = curl_easy_perform(p.easy.get());
  if (request.sensitive) {
    // The headers list held a copy of the token.
    for (curl_slist* s = p.headers.get(); s != nullptr; s = s->next) {
      secure_zero(s->data, std::strlen(s->data));
    }
  }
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
  const CURLcode code = curl_easy_perform(c);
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

// A plain function, not a coroutine: GCC 12 destroys temporaries of a co_await
// expression twice, and the work item owns the request.
Task<Result<HttpResponse>> send(const HttpClient& client, HttpRequest request) {
  return run_blocking([&client, request = std::move(request)]() -> Result<HttpResponse> {
    return client.perform(request);
  });
}

}  // namespace quorin::backend
