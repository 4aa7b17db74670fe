// AgentError: the one error type that every fallible operation of the agent
// returns. Its display text is what a page command answers when it fails, so
// the texts are user-visible; the debug form goes into log fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/json/error.hpp"
#include "core/result.hpp"

namespace quorin {

// An operating-system I/O error. With a system error code it displays as
// "{message} (os error {code})"; without one it is a plain message of a kind.
struct IoError {
  std::optional<int> code;  // errno value
  std::string kind;         // NotFound, PermissionDenied, ... (the debug form's kind)
  std::string message;

  static IoError from_errno(int err);
  static IoError other(std::string message, std::string kind = "Other");
  std::string display() const;
  std::string debug() const;
  friend bool operator==(const IoError&, const IoError&) = default;
};

// An HTTP client failure: connection, TLS, time-out, request building or body reading.
struct HttpError {
  std::string kind;     // Builder, Request, Connect, Timeout, Body, ...
  std::string url;      // may be empty
  std::string message;  // the HTTP library's own text
  // The fatal TLS alert the server sent (its description code, RFC 8446 B.2),
  // when one ended the transfer after the server was authenticated (its chain
  // verified, its handshake finished): how a server says it refuses our
  // certificate. An alert before that is anyone's and is not kept here.
  std::optional<std::uint8_t> tls_alert = std::nullopt;

  std::string display() const;
  std::string debug() const;
  friend bool operator==(const HttpError&, const HttpError&) = default;
};

class AgentError {
 public:
  struct Config {
    std::string text;
  };
  struct Io {
    IoError error;
  };
  struct Http {
    HttpError error;
  };
  struct Json {
    json::JsonError error;
  };
  struct Crypto {
    std::string text;
  };
  struct KeyStore {
    std::string text;
  };
  struct NotPaired {};
  struct Backend {
    std::uint16_t status;
    std::string message;
    std::string code;  // the answer's error code ("UNKNOWN_CERT"), when it named one
  };
  struct Certificate {
    std::string text;
  };
  struct Fence {
    std::string text;
  };
  struct Internal {
    std::string text;
  };

  // Variants in declaration order; the index is the variant number.
  using Payload = std::variant<Config, Io, Http, Json, Crypto, KeyStore, NotPaired, Backend,
                               Certificate, Fence, Internal>;
  enum class Kind : std::uint8_t {
    Config,
    Io,
    Http,
    Json,
    Crypto,
    KeyStore,
    NotPaired,
    Backend,
    Certificate,
    Fence,
    Internal
  };

  // From any variant payload, e.g. AgentError(AgentError::Internal{"x"}).
  template <class V>
  requires(!std::is_same_v<std::remove_cvref_t<V>, AgentError> &&
           std::is_constructible_v<Payload, V&&>) AgentError(V&& payload)
      : payload_(std::forward<V>(payload)) {}  // NOLINT

  // Internal with an empty text: only as the placeholder Asio may build (see Result).
  AgentError() : payload_(Internal{}) {}

  static AgentError config(std::string text) { return Config{std::move(text)}; }
  static AgentError io(IoError error) { return Io{std::move(error)}; }
  static AgentError http(HttpError error) { return Http{std::move(error)}; }
  static AgentError json(json::JsonError error) { return Json{std::move(error)}; }
  static AgentError crypto(std::string text) { return Crypto{std::move(text)}; }
  static AgentError key_store(std::string text) { return KeyStore{std::move(text)}; }
  static AgentError not_paired() { return NotPaired{}; }
  static AgentError backend(std::uint16_t status, std::string message, std::string code = {}) {
    return Backend{status, std::move(message), std::move(code)};
  }
  static AgentError certificate(std::string text) { return Certificate{std::move(text)}; }
  static AgentError fence(std::string text) { return Fence{std::move(text)}; }
  static AgentError internal(std::string text) { return Internal{std::move(text)}; }

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }
  template <class V>
  const V* get() const noexcept {
    return std::get_if<V>(&payload_);
  }

  // The user-visible text, e.g. "backend rejected request (403): forbidden".
  std::string display() const;
  // The structured debug form, e.g. Backend { status: 403, message: "forbidden" }.
  std::string debug() const;

  friend bool operator==(const AgentError& a, const AgentError& b) {
    return a.display() == b.display() && a.kind() == b.kind();
  }

 private:
  Payload payload_;
};

template <class T>
using AgentResult = Result<T, AgentError>;

// Rust-style debug form of a text: quoted, with \" \\ \n \r \t \0 and \u{..} escapes.
std::string debug_quote(std::string_view text);

}  // namespace quorin
