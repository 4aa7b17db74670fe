// The pieces of the viewer's data-channel messages put back together.
//
// The stack's SCTP (usrsctp inside GStreamer 1.22) hands a message over in
// pieces once 64 KiB of it have arrived (its partial delivery point), and
// nothing says which piece ends one: the SCTP association drops usrsctp's
// end-of-record flag and the buffers carry only the payload protocol. The
// pieces of one message come in order. So a piece under 64 KiB ends its
// message (a whole message under 64 KiB always comes as one piece); a larger
// piece ends it when the text gathered so far is a whole JSON object or array,
// as every message the agent reads is, and otherwise more pieces follow.
//
// A later message can come in between the pieces of a long one: the stack
// hands a message over once it is complete, and under load a later one can be
// complete while some of the long one's data is still to come. Such a piece
// is a whole JSON text by itself and leaves the long one open; it is taken as
// the message it is (refused when over the limit), and the long one goes on.
//
//   MessagePieces pieces(media::kMaxViewerMessageBytes);
//   auto outcome = pieces.add(piece);   // Whole, Held, TooLarge or Dropped
//
// A message over the limit is refused once (TooLarge) and its further pieces
// are dropped up to the piece that ends it, found as above without keeping
// the bytes: one under 64 KiB, or the one that closes its JSON. A refused text
// that is no JSON ends only at a piece under 64 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "media/bytes.hpp"
#include "media/peer.hpp"

namespace quorin::remote_control {

class MessagePieces {
 public:
  // The partial delivery point: a piece of at least this size may not end its message.
  static constexpr std::size_t kPieceSize = 65536;

  struct Whole {
    media::SharedBytes message;
  };
  struct Held {};  // the message goes on in the next piece
  struct TooLarge {
    std::size_t bytes;  // gathered when the limit was passed
  };
  struct Dropped {};  // a further piece of a refused message
  using Outcome = std::variant<Whole, Held, TooLarge, Dropped>;

  explicit MessagePieces(std::size_t max_message) : max_message_(max_message) {}

  Outcome add(std::span<const std::uint8_t> piece);

 private:
  // Where a JSON text stands after the bytes scanned so far: brackets open
  // outside strings, and whether the scan is inside a string or an escape.
  struct Structure {
    bool started = false;    // the first non-blank byte was seen
    bool container = false;  // ... and it opened an object or array
    bool in_string = false;
    bool escaped = false;
    std::size_t depth = 0;
    void scan(std::span<const std::uint8_t> bytes);
    bool whole() const { return container && depth == 0 && !in_string; }
  };

  // The piece is a whole JSON object or array by itself.
  static bool stands_alone(std::span<const std::uint8_t> piece);

  std::size_t max_message_;
  std::vector<std::uint8_t> gathered_;
  Structure structure_;
  bool dropping_ = false;
};

// The joiners of the viewer's channels (build_peer_connection): one
// MessagePieces per channel at the agent's limit (kMaxViewerMessageBytes); a
// message over it is refused with one WARN naming the channel.
media::MessageJoiners viewer_message_joiners();

}  // namespace quorin::remote_control
