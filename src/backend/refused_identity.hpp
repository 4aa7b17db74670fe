// Whether the backend keeps refusing the client identity this computer presents
// on the device endpoints, and its replacement by a fresh enrolment when it does:
// an identity the backend no longer takes (device deleted, certificate revoked
// or expired, a backend that lost its records) otherwise fails every device
// call for good, as a key store that no longer opens would.
//
// Only the backend itself can refuse: a host on the path, or a proxy that
// cannot pass the certificate on, must never make the computer give up the
// identity its owner set up (its address, its unattended-access password). So
// a refusal counts only when it comes from an authenticated server, and a
// fresh identity replaces the stored one only once the backend has accepted
// it; the page then shows the new address.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http_client.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/key_store.hpp"

namespace quorin::backend {

enum class IdentityVerdict : std::uint8_t { Accepted, Refused, Unknown };

// What the outcome of a device call (null: it succeeded) says of the identity
// it presented, whoever answered. Accepted: the call succeeded. Refused: a
// fatal TLS alert about our certificate (the transfer keeps only those of an
// authenticated server), or a 401 (the device endpoints know the caller by its
// certificate alone) other than one saying no certificate arrived: this
// computer always presents one, so that answer says the path lost it (a proxy
// that ends TLS before the backend), not that the backend refused it.
// Everything else says nothing of the identity: network failures, time-outs,
// server errors, 403 (the caller was known, the request was not allowed).
IdentityVerdict identity_verdict(const AgentError* failure);

// The run's record of refusals, one identity (its certificate's fingerprint)
// at a time, and of the servers known to be the backend's own. Thread-safe.
class IdentityRefusals {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // "Keeps refusing": this many refusals in a row, no accepted call between
  // them, the first and the last a window apart (ApiConfig's
  // identity_refusal_secs, five minutes). One 401 or alert can come from a
  // backend being restarted or redeployed; the count and the span keep such a
  // burst from costing the computer its address, while an identity the backend
  // no longer takes is still replaced within minutes.
  static constexpr std::size_t kRefusalsInARow = 5;
  // The servers remembered as the backend's own (a few behind one name).
  static constexpr std::size_t kMaxBackendServers = 16;

  // How a replacement ended.
  enum class Replacement : std::uint8_t {
    Replaced,     // a fresh identity was accepted and stored
    NotEnrolled,  // no fresh identity stored (the enrolment failed, ...): the count starts over
    NotAccepted,  // the fresh one was refused too: none again until an identity is accepted
  };

  explicit IdentityRefusals(Clock clock = &std::chrono::steady_clock::now)
      : clock_(std::move(clock)) {}

  // Notes one call's verdict on the identity `fingerprint`, answered by the
  // server whose key is `server_key` (HttpClient::server_key; empty: none
  // authenticated). A server that accepted an identity is the backend's own:
  // a proxy before the backend cannot pass our certificate on. A refusal
  // counts only from an authenticated server and, once the backend's own are
  // known, only from one of them. True (once) when `fingerprint` has now kept
  // being refused for `window`: the caller replaces it, and then reports
  // replaced(). After a replacement whose fresh identity was refused too, the
  // next waits until some identity has been accepted: whoever refuses every
  // identity must not make the computer enrol every few minutes.
  bool note(std::string_view fingerprint, IdentityVerdict verdict, std::string_view server_key,
            std::chrono::seconds window);
  void replaced(Replacement outcome);
  // Whether `server_key` belongs to a server that accepted an identity.
  bool is_backend_server(std::string_view server_key);

  // For tests: a clock of their own, and a record of nothing.
  void set_clock(Clock clock);
  void reset();

 private:
  bool known(std::string_view server_key) const;  // mutex_ held

  std::mutex mutex_;
  Clock clock_;
  std::vector<std::string> backend_servers_;  // keys of servers that accepted an identity
  std::string fingerprint_;                   // the identity the count is about
  std::size_t refusals_ = 0;
  std::chrono::steady_clock::time_point first_refusal_{};
  bool replacing_ = false;
  bool awaiting_acceptance_ = false;
};

// The record every device call of this process adds to.
IdentityRefusals& identity_refusals();

// After a device call made with `client` (whose identity came from `store`):
// notes its outcome (null: success) and, when the backend has kept refusing
// that identity and the store still holds it, enrols a fresh identity beside
// it (one WARN) and tries it with a session poll. Only once the server that
// refused the old identity is known to be the backend's own (it accepted an
// identity, this fresh one at the latest) is the fresh one stored in place of
// the refused one (the entries of enroll_afresh, in that order). Until then,
// and whenever that fails, the stored identity stays as it is.
Task<void> judge_device_call(const ApiConfig& config, platform::SecureStore& store,
                             const HttpClient& client, const AgentError* failure);

}  // namespace quorin::backend
