#include "backend/identity_cache.hpp"

#include <openssl/evp.h>

#include <mutex>

namespace quorin::backend {

Result<std::shared_ptr<const ClientIdentity>, std::string> cached_client_identity(
    std::string_view pem) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  const bool digested =
      EVP_Digest(pem.data(), pem.size(), digest, &digest_len, EVP_sha256(), nullptr) == 1;
  const std::string stored_digest(reinterpret_cast<const char*>(digest), digested ? digest_len : 0);
  struct Cache {
    std::mutex mutex;
    std::string digest;
    std::shared_ptr<const ClientIdentity> identity;
  };
  static Cache* cache = new Cache();  // never destroyed (see HandlePool)
  if (digested) {
    std::lock_guard lock(cache->mutex);
    if (cache->identity && cache->digest == stored_digest) return cache->identity;
  }
  auto identity = parse_client_identity(pem);
  if (!identity) return identity;
  if (digested) {
    std::lock_guard lock(cache->mutex);
    cache->digest = stored_digest;
    cache->identity = *identity;
  }
  return identity;
}

}  // namespace quorin::backend
