// The parsed client identity (see parse_client_identity in http_client.hpp),
// private to the HTTP client's files: the TLS set-up presents it, the handle
// pool keys connections by its fingerprint.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/http_client.hpp"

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

}  // namespace quorin::backend
