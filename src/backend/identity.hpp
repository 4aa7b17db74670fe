// What the agent registers with the backend: the host description, the machine
// fingerprint, the Ed25519 identity key and a second Ed25519 key with its
// PKCS#10 certificate request. Stateless; nothing here stores or sends anything.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/secure_buffer.hpp"

namespace quorin::backend {

inline constexpr std::string_view kProductDisplayName = "Quorin Agent";

struct HostDescription {
  std::string device_name;  // the host name, else "Quorin Agent"
  std::string hostname;     // the host name, else "unknown"
  std::string os_name;
  std::string os_version;
};
// The host name as the system reports it (nullopt when absent).
std::optional<std::string> read_host_name();
std::string device_name();
HostDescription describe_host();

// base64url (no padding) of SHA-256(host ‖ 0 ‖ os name ‖ 0 ‖ machine GUID).
std::string fingerprint_of(std::string_view host, std::string_view os_name, std::string_view guid);
std::string machine_fingerprint();

struct IdentityKeyPair {
  SecureBuffer seed;  // 32 bytes, RFC 8032 private key
  std::array<std::uint8_t, 32> public_key{};
  std::string public_key_text() const;  // base64url, 43 characters
};
// Seeds come from the system random source; a failing source is fatal (no
// partial or predictable key is ever used).
IdentityKeyPair generate_identity_keypair();

struct CsrKey {
  SecureBuffer seed;
  std::array<std::uint8_t, 32> public_key{};
  // The 83-byte PKCS#8 v2 (OneAsymmetricKey) document.
  SecureBuffer document() const;
  // The document as "-----BEGIN PRIVATE KEY-----" PEM.
  SecureBuffer to_pem() const;
};
Result<CsrKey> generate_csr_key();

// A PEM PKCS#10 request: subject CN "quorin-agent-{cn_label}", O "Quorin" (both
// UTF8String), one DNS SAN "agent.{san_label}.local", signed with `key`.
Result<std::string> build_csr(const CsrKey& key, std::string_view san_label,
                              std::string_view cn_label);

// A fresh random UUID v4, lower-case hyphenated.
std::string new_label();

// The fresh key material that enrolment and pairing register.
struct Registration {
  IdentityKeyPair identity;
  std::string public_key_text;
  SecureBuffer csr_key_pem;
  std::array<std::uint8_t, 32> csr_public_key{};  // what the issued certificate must certify
  std::string csr_pem;
};
Result<Registration> make_registration();

}  // namespace quorin::backend
