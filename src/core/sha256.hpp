// SHA-256 as lower-case hex, fed whole or in pieces, and the check of a digest
// someone else gave: the one routine every download and staged-file check uses.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorin {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  // False when the digest cannot be made here (the library refused it): every
  // other call then does nothing and final_hex() answers "".
  bool ok() const { return ctx_ != nullptr; }
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything given so far, as 64 lower-case hex digits.
  std::string final_hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// `expected` must be exactly 64 characters equal to the lower-case hex digest
// ignoring ASCII case. The error text is "sha256 mismatch (expected {}, got {})".
Result<void, std::string> verify_sha256_hex(std::string_view expected,
                                            std::string_view actual_lower_hex);
// The same for the digest of `bytes` ("sha256 unavailable" when none can be made).
Result<void, std::string> verify_sha256(std::span<const std::uint8_t> bytes,
                                        std::string_view expected);

}  // namespace quorin
