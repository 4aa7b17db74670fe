/*
 * Joins the pieces of a message until a short piece, or a bracket scan carried from piece to
 * piece, shows its end; a message over the limit is reported once and its remaining pieces are
 * dropped.
 */
#include "media/message_pieces.hpp"

#include <utility>

namespace quorin::media {

void MessagePieces::Structure::scan(std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) {
    if (!started) {
      if (b == ' ' || b == '\t' || b == '\n' || b == '\r') continue;
      started = true;
      container = b == '{' || b == '[';
    }
    // Brackets inside a string don't count: in {"a":"}"} the depth stays 1 at the quoted brace and
    // reaches 0 only at the last one.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (b == '\\') {
        escaped = true;
      } else if (b == '"') {
        in_string = false;
      }
    } else if (b == '"') {
      in_string = true;
    } else if (b == '{' || b == '[') {
      ++depth;
    } else if ((b == '}' || b == ']') && depth > 0) {
      --depth;
    }
  }
}

MessagePieces::Outcome MessagePieces::add(std::span<const std::uint8_t> piece) {
  const bool ends = piece.size() < kPieceSize;
  if (dropping_) {
    structure_.scan(piece);
    dropping_ = !ends && !structure_.whole();
    if (!dropping_) structure_ = Structure{};
    return Dropped{};
  }
  // A message in one short piece skips the scan, so structure_ needs no reset here.
  if (gathered_.empty() && ends) {
    return Whole{make_shared_bytes(std::vector<std::uint8_t>(piece.begin(), piece.end()))};
  }
  // Checked before appending, so gathered_ never grows past max_message_.
  const std::size_t bytes = gathered_.size() + piece.size();
  if (bytes > max_message_) {
    std::vector<std::uint8_t>().swap(gathered_);  // the memory goes too
    // The scan goes on over what is dropped: a JSON message ends where its
    // brackets close, also in a piece of full size.
    structure_.scan(piece);
    // If this piece already ends the message, dropping_ stays false; otherwise the next message
    // would be swallowed.
    dropping_ = !ends && !structure_.whole();
    if (!dropping_) structure_ = Structure{};
    return TooLarge{bytes};
  }
  gathered_.insert(gathered_.end(), piece.begin(), piece.end());
  structure_.scan(piece);
  if (!ends && !structure_.whole()) return Held{};
  Whole whole{make_shared_bytes(std::exchange(gathered_, {}))};
  structure_ = Structure{};
  return whole;
}

}  // namespace quorin::media
