// The session's signaling WebSocket (ws:// or wss://), connected and ready for
// one reader and one writer. Everything Beast-specific stays behind this header
// (Beast with TLS is slow to compile: keep it in one translation unit).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "session/session_deadlines.hpp"

namespace quorin::session {

// The largest message read. The largest real one is an SDP offer: a browser's
// offer with audio, video and a data channel is 5-10 KiB, each candidate in it
// adds about 0.2 KiB, and a multi-stream offer carries a few such sections, so a
// few tens of KiB at most; 256 KiB leaves ample room and bounds what a room can
// make the agent hold (the inbound queue's 32 messages: 8 MiB). A longer message
// fails the connection with close code 1009, as the WebSocket protocol has it:
// it cannot be skipped, only refused with the connection.
inline constexpr std::size_t kMaxSignalingMessageBytes = 256 * 1024;

// Set to "1", a "ws" signaling URL is allowed (a development room without TLS);
// otherwise only "wss" is, since the URL carries the connect token and the
// socket the SDP with its DTLS fingerprints.
inline constexpr const char* kAllowInsecureSignalingVariable = "QUORIN_ALLOW_INSECURE_SIGNALING";

// One thing read from the socket. Pings are answered and pongs and binary
// frames skipped inside read(): they never come out of it.

struct SignalingFrame {
  enum class Kind { Text, Closed, Error };
  Kind kind;
  std::string text;  // Text: the message; Closed: "{code} {reason}" or empty; Error: the error
};

class SignalingSocket {
 public:
  virtual ~SignalingSocket() = default;
  // The socket's strand: run the reader and the writer on it.
  virtual Executor executor() = 0;
  // The next message. At most one read at a time.
  virtual Task<SignalingFrame> read() = 0;
  // Sends one text frame. At most one write at a time (beside a read).
  virtual Task<Result<void, std::string>> write_text(std::string text) = 0;
  // Sends a normal close frame (in place of a write) and tears the connection
  // down when the peer does not answer within a short bound. Never fails.
  virtual Task<void> close() = 0;
};

// Opens the WebSocket: TCP, TLS for "wss" (system roots plus the extra CA bundle,
// host name checked), and the opening handshake with no header beyond the
// standard ones. Everything together is bounded by `limit`. A "ws" URL is
// refused before any connection unless QUORIN_ALLOW_INSECURE_SIGNALING is "1".
// The error text is the client's own (a caller prefixes "ws connect failed: ").
Task<Result<std::shared_ptr<SignalingSocket>, std::string>> connect_signaling(
    std::string url, std::chrono::steady_clock::duration limit);

}  // namespace quorin::session
