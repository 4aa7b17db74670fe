// The text of OpenSSL's most recent error (the queue is cleared), for error
// messages of the backend's key, certificate and TLS operations.
#pragma once

#include <openssl/err.h>

#include <string>

namespace quorin::backend {

inline std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The reason alone of the newest error ("no start line"), else its full text.
inline std::string openssl_reason_text() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  if (const char* reason = ERR_reason_error_string(code); reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace quorin::backend
