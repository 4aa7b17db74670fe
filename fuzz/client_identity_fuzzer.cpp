// The stored client identity (certificate chain + private key PEM) as it is
// checked before a mutual-TLS client is built from it.
#include "backend/http_client.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto identity = quorin::backend::parse_client_identity(quorin::fuzz::as_text(data, size));
  if (!identity) QUORIN_FUZZ_CHECK(!identity.error().empty());
  return 0;
}
