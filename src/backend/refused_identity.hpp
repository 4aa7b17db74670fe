// Whether the backend keeps refusing the client identity this computer presents
// on the device endpoints, and its replacement by a fresh enrolment when it does,
// with a WARN: an identity the backend no longer takes (device deleted,
// certificate revoked or expired, a backend that lost its records) otherwise
// fails every device call for good, as a key store that no longer opens would.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/http_client.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/key_store.hpp"

namespace quorin::backend {

enum class IdentityVerdict : std::uint8_t { Accepted, Refused, Unknown };

// What the outcome of a device call (null: it succeeded) says of the identity
// it presented. Refused: the server ended the TLS connection with an alert
// about our certificate, or the answer was 401 (the device endpoints know the
// caller by its certificate alone). Accepted: the call succeeded. Everything
// else says nothing of the identity: network failures, time-outs, server
// errors, and 403 (the caller was known, the request was not allowed).
IdentityVerdict identity_verdict(const AgentError* failure);

// The run's record of refusals, one identity (its certificate's fingerprint)
// at a time. Thread-safe.
class IdentityRefusals {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // "Keeps refusing": this many refusals in a row, no accepted call between
  // them, the first and the last this far apart. One 401 or alert can come
  // from a backend being restarted or redeployed; the count and the span keep
  // such a burst from costing the computer its address, while an identity the
  // backend no longer takes is still replaced within minutes.
  static constexpr std::size_t kRefusalsInARow = 5;
  static constexpr std::chrono::minutes kRefusalSpan{5};

  explicit IdentityRefusals(Clock clock = &std::chrono::steady_clock::now)
      : clock_(std::move(clock)) {}

  // Notes one call's verdict on the identity `fingerprint`. True (once) when
  // that identity has now kept being refused: the caller replaces it and then
  // reports replaced(). After a replacement the next one waits until some
  // identity has been accepted: a backend (or a proxy before it) that refuses
  // every identity must not make the computer enrol every few minutes.
  bool note(std::string_view fingerprint, IdentityVerdict verdict);
  // The replacement's outcome. Without a new identity the count starts over.
  void replaced(bool enrolled);

  // For tests: a clock of their own, and a record of nothing.
  void set_clock(Clock clock);
  void reset();

 private:
  std::mutex mutex_;
  Clock clock_;
  std::string fingerprint_;  // the identity the count is about
  std::size_t refusals_ = 0;
  std::chrono::steady_clock::time_point first_refusal_{};
  bool replacing_ = false;
  bool awaiting_acceptance_ = false;
};

// The record every device call of this process adds to.
IdentityRefusals& identity_refusals();

// After a device call made with `client` (whose identity came from `store`):
// notes its outcome (null: success) and, when the backend has kept refusing
// that identity and the store still holds it, enrols afresh (one WARN).
Task<void> judge_device_call(const ApiConfig& config, platform::SecureStore& store,
                             const HttpClient& client, const AgentError* failure);

}  // namespace quorin::backend
