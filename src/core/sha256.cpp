/*
 * Wraps an OpenSSL digest context and compares hex digests. A digest is built, fed by update any
 * number of times and ended once by final_hex, which drops the context. A null ctx_ is the shared
 * sign of both a failed setup and a finished digest. verify_sha256 runs that whole path and hands
 * the hex to verify_sha256_hex.
 */
#include "core/sha256.hpp"

#include <openssl/evp.h>

namespace quorin {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) ctx_.reset();
}

// Defaulted here because unique_ptr needs the complete Ctx to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (ctx_) EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

std::string Sha256::final_hex() {
  if (!ctx_) return {};
  std::uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, md, &len);
  // The digest is spent: later updates do nothing and a second final_hex returns an empty string.
  ctx_.reset();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so 0xA7 becomes "a7".
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 0x0F]);
  }
  return out;
}

Result<void, std::string> verify_sha256_hex(std::string_view expected,
                                            std::string_view actual_lower_hex) {
  // Checking both lengths first keeps the loop's indexing in range.
  bool same = expected.size() == 64 && actual_lower_hex.size() == 64;
  for (std::size_t i = 0; same && i < 64; ++i) {
    char c = expected[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    same = c == actual_lower_hex[i];
  }
  if (same) return {};
  return fail("sha256 mismatch (expected " + std::string(expected) + ", got " +
              std::string(actual_lower_hex) + ")");
}

Result<void, std::string> verify_sha256(std::span<const std::uint8_t> bytes,
                                        std::string_view expected) {
  Sha256 digest;
  if (!digest.ok()) return fail(std::string("sha256 unavailable"));
  digest.update(bytes);
  return verify_sha256_hex(expected, digest.final_hex());
}

}  // namespace quorin
