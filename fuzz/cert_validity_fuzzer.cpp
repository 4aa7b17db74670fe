// The stored certificate's expiry check that decides on renewal.
#include <chrono>

#include "backend/cert_refresh.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  // A fixed "now" keeps every run reproducible: 2026-01-01T00:00:00Z.
  const system_clock::time_point now{seconds{1'767'225'600}};
  auto validity = quorin::backend::certificate_validity(quorin::fuzz::as_text(data, size), now);
  if (validity) {
    QUORIN_FUZZ_CHECK(validity->days_left == validity->seconds_left / 86400);
    QUORIN_FUZZ_CHECK(validity->due ==
                      (validity->seconds_left < quorin::backend::kRenewalWindowSeconds));
  }
  return 0;
}
