// The start-up protection in this process: it becomes non-dumpable, and the
// private keys OpenSSL makes from then on lie in its secure heap, on pages
// that core images leave out ("dd" in /proc/self/smaps).
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "app/process_protection.hpp"

namespace quorin {
namespace {

// The VmFlags of the mapping that holds `address`.
std::string flags_of_mapping(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    const auto dash = line.find('-');
    const auto blank = line.find(' ');
    if (dash != std::string::npos && blank != std::string::npos && dash < blank &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      inside = at >= std::stoull(line.substr(0, dash), nullptr, 16) &&
               at < std::stoull(line.substr(dash + 1, blank - dash - 1), nullptr, 16);
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.substr(8) + " ";
    }
  }
  return "";
}

TEST(ProcessProtection, MakesTheProcessNonDumpableAndOpenSslKeysStayOutOfDumps) {
  ASSERT_EQ(::prctl(PR_GET_DUMPABLE), 1) << "the test process should start dumpable";
  const auto missing = app::protect_process_secrets();
  for (const auto& m : missing) ADD_FAILURE() << m;
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 0);
  ASSERT_EQ(CRYPTO_secure_malloc_initialized(), 1);

  // An Ed25519 key, as the mutual-TLS identity and the request keys are.
  const std::size_t before = CRYPTO_secure_used();
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(key, nullptr);
  EXPECT_GE(CRYPTO_secure_used(), before + 32) << "the private key is not in the secure heap";
  void* probe = OPENSSL_secure_malloc(32);
  ASSERT_TRUE(CRYPTO_secure_allocated(probe));
  EXPECT_NE(flags_of_mapping(probe).find(" dd "), std::string::npos) << flags_of_mapping(probe);
  OPENSSL_secure_free(probe);
  EVP_PKEY_free(key);
}

}  // namespace
}  // namespace quorin
