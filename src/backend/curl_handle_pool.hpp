// Idle curl handles with the connections (and TLS sessions) they keep open, so
// that the next request to the same backend skips the TCP and TLS set-up. A
// handle is used by one transfer at a time (curl's connection cache may not be
// shared between threads), and is kept under the key of what its connections
// were made with: the client identity presented and the trust store that
// verified the server. A handle is only ever taken for the same key, and a
// newer mutual-TLS identity or trust store retires every handle of an older one.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorin::backend {

struct CurlEasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlSlistFree {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;

class HandlePool {
 public:
  // Never destroyed: closing its connections at exit would run after
  // OpenSSL's own clean-up.
  static HandlePool& instance();

  // An idle handle kept under `key`, else a new one (null when curl has none).
  CurlEasy take(const std::string& key);
  // Keeps `easy` for the next transfer under `key`, and retires what is stale.
  void give_back(std::string key, bool mtls, std::uint64_t trust_generation, CurlEasy easy);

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

}  // namespace quorin::backend
