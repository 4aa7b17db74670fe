#include "app/process_protection.hpp"

#include <openssl/crypto.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstring>

namespace quorin::app {
namespace {

// Room for the few Ed25519 and X25519 keys alive at once (32 bytes each);
// OpenSSL takes ordinary memory for what does not fit.
constexpr std::size_t kSecureHeapBytes = 64 * 1024;
constexpr std::size_t kSecureHeapMinimum = 32;

}  // namespace

std::vector<std::string> protect_process_secrets() {
  std::vector<std::string> missing;
#ifdef __linux__
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    missing.push_back(std::string("the process stays dumpable: ") + std::strerror(errno));
  }
#endif
  // 2: the heap works, but its pages could not all be locked or marked.
  const int heap = CRYPTO_secure_malloc_init(kSecureHeapBytes, kSecureHeapMinimum);
  if (heap == 0) {
    missing.push_back("OpenSSL has no secure heap: its private keys are in ordinary memory");
  } else if (heap == 2) {
    missing.push_back("OpenSSL's secure heap is not locked in memory or not left out of dumps");
  }
  return missing;
}

}  // namespace quorin::app
