// The check a certificate the backend issued for a key generated here must pass
// before it is stored (enrolment, pairing, renewal): a certificate that does not
// parse, certifies another key or is not valid now would make every later
// device call fail.
#pragma once

#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/error.hpp"

namespace quorin::backend {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The first PEM block of `pem` as an X.509 certificate (its label plays no part).
// Errors are Certificate "cert PEM not UTF-8: {}", "parse PEM: {}" or "parse X.509: {}".
Result<X509Ptr> parse_first_certificate(std::string_view pem);

// How far the computer's clock may be off the backend's: a certificate issued
// a moment ago is not refused as "not valid yet" by a clock a little behind.
inline constexpr std::chrono::minutes kClockSkewAllowance{60};

// Whether `pem` may be stored as the certificate of the key whose raw Ed25519
// public key is `public_key`: its first PEM block parses as X.509, certifies
// that key and is valid at `now` (give or take kClockSkewAllowance). Errors are
// Certificate "{what}: {}" with the parse error, "does not match the new key",
// "not valid yet" or "expired".
Result<void> check_issued_certificate(std::string_view pem,
                                      const std::array<std::uint8_t, 32>& public_key,
                                      std::chrono::system_clock::time_point now,
                                      std::string_view what);

}  // namespace quorin::backend
