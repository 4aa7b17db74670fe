#include "remote_control/message_pieces.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "core/log.hpp"

namespace quorin::remote_control {

void MessagePieces::Structure::scan(std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) {
    if (!started) {
      if (b == ' ' || b == '\t' || b == '\n' || b == '\r') continue;
      started = true;
      container = b == '{' || b == '[';
    }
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

namespace {

media::SharedBytes copy_of(std::span<const std::uint8_t> piece) {
  return media::make_shared_bytes(std::vector<std::uint8_t>(piece.begin(), piece.end()));
}

}  // namespace

bool MessagePieces::stands_alone(std::span<const std::uint8_t> piece) {
  // Most pieces of a long message are the middle of its text: they are told
  // apart by their first byte, without a second scan of the whole piece.
  const auto first = std::find_if(piece.begin(), piece.end(), [](std::uint8_t b) {
    return b != ' ' && b != '\t' && b != '\n' && b != '\r';
  });
  if (first == piece.end() || (*first != '{' && *first != '[')) return false;
  Structure alone;
  alone.scan(piece);
  return alone.whole();
}

MessagePieces::Outcome MessagePieces::add(std::span<const std::uint8_t> piece) {
  const bool short_piece = piece.size() < kPieceSize;
  const bool under_way = dropping_ || !gathered_.empty();
  if (!under_way && short_piece) return Whole{copy_of(piece)};

  Structure continued = structure_;
  continued.scan(piece);
  // A later message that came whole while the rest of a long one was still
  // missing is handed over in between the long one's pieces. It is a JSON text
  // of its own and does not close the one under way, whose rest follows.
  if (under_way && !continued.whole() && stands_alone(piece)) {
    if (piece.size() > max_message_) return TooLarge{piece.size()};
    return Whole{copy_of(piece)};
  }
  const bool ends = short_piece || continued.whole();
  structure_ = ends ? Structure{} : continued;

  if (dropping_) {
    dropping_ = !ends;
    return Dropped{};
  }
  const std::size_t bytes = gathered_.size() + piece.size();
  if (bytes > max_message_) {
    std::vector<std::uint8_t>().swap(gathered_);  // the memory goes too
    // What is dropped is still scanned: a JSON message ends where its
    // brackets close, also in a piece of full size.
    dropping_ = !ends;
    return TooLarge{bytes};
  }
  gathered_.insert(gathered_.end(), piece.begin(), piece.end());
  if (!ends) return Held{};
  return Whole{media::make_shared_bytes(std::exchange(gathered_, {}))};
}

media::MessageJoiners viewer_message_joiners() {
  return [](std::string_view label) -> media::MessageJoiner {
    auto pieces = std::make_shared<MessagePieces>(media::kMaxViewerMessageBytes);
    return [pieces, label = std::string(label)](
               std::span<const std::uint8_t> piece) -> std::optional<media::SharedBytes> {
      MessagePieces::Outcome outcome = pieces->add(piece);
      if (auto* whole = std::get_if<MessagePieces::Whole>(&outcome))
        return std::move(whole->message);
      if (auto* refused = std::get_if<MessagePieces::TooLarge>(&outcome)) {
        QLOG_WARN("quorin_agent::session::peer",
                  "data-channel message over the size limit; dropped",
                  log::display("channel", label), log::field("bytes", refused->bytes),
                  log::field("limit", media::kMaxViewerMessageBytes));
      }
      return std::nullopt;
    };
  };
}

}  // namespace quorin::remote_control
