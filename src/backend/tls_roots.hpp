// Trusted roots of the agent's TLS connections: the system's, plus an optional
// PEM file of extra roots named by QUORIN_EXTRA_CA_FILE (for a test backend, or
// for networks whose TLS inspection re-signs traffic with their own root).
// Parsing a system bundle costs tens of milliseconds, so the roots are parsed
// once into one shared store and parsed again only when a file changes.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorin::backend {

inline constexpr std::string_view kExtraCaFileVariable = "QUORIN_EXTRA_CA_FILE";

// The extra bundle's path when the variable is set and not empty; read at every
// call, so each connection sees the current setting.
std::optional<std::filesystem::path> extra_ca_file();

// The roots could not be loaded.
struct TrustStoreError {
  bool extra = true;  // the extra bundle failed (else the store itself)
  std::filesystem::path path;
  unsigned long ssl_error = 0;  // OpenSSL's first error code (0: none reported)
  std::string ssl_text;         // its text
};

struct TrustStore {
  std::shared_ptr<X509_STORE> store;  // read-only once built: share it, never add to it
  std::uint64_t generation = 0;       // changes whenever the roots were parsed again
};

// The current roots. Each call only compares the files' identity, size and
// times (and the variable) with those of the last parse; a changed file, or a
// changed setting, gives a freshly parsed store of a new generation. A failed
// load is not kept: the next call tries again.
Result<TrustStore, TrustStoreError> trust_store();

}  // namespace quorin::backend
