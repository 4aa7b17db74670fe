// Data-channel pieces put back together (remote_control/message_pieces.hpp).
// The input is read as pieces: a length byte L, then L bytes of content; a piece whose L
// is odd is stretched to L * 4096 bytes by repeating its content, so that
// pieces under and over the 64 KiB point mix. Stretching stops once an input
// has made 4 MiB (many times the limit): a long input of stretched pieces
// would otherwise spend seconds a run copying bytes and find nothing new.
#include <string>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "remote_control/message_pieces.hpp"

namespace {

// Whether a message is under way: a one-byte piece would not come out whole.
bool holds_a_message(const quorin::remote_control::MessagePieces& pieces) {
  quorin::remote_control::MessagePieces probe = pieces;
  const std::uint8_t x = 'x';
  auto next = probe.add(std::span(&x, 1));
  auto* alone = std::get_if<quorin::remote_control::MessagePieces::Whole>(&next);
  return alone == nullptr || alone->message->size() != 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rc = quorin::remote_control;
  constexpr std::size_t kLimit = 300'000;
  constexpr std::size_t kStretchBudget = 4 << 20;
  rc::MessagePieces pieces(kLimit);
  std::size_t in = 0;
  std::size_t out = 0;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t length = data[at++];
    std::vector<std::uint8_t> piece(data + at, data + std::min(size, at + length));
    at += piece.size();
    const std::size_t content = piece.size();
    if (length % 2 == 1 && content > 0 && in < kStretchBudget) {
      piece.resize(length * 4096);
      for (std::size_t i = content; i < piece.size(); ++i) piece[i] = piece[i % content];
    }
    in += piece.size();
    const bool under_way = holds_a_message(pieces);
    auto outcome = pieces.add(piece);
    auto* whole = std::get_if<rc::MessagePieces::Whole>(&outcome);
    if (whole != nullptr) {
      QUORIN_FUZZ_CHECK(whole->message->size() <= kLimit);
      out += whole->message->size();
    } else if (auto* refused = std::get_if<rc::MessagePieces::TooLarge>(&outcome)) {
      QUORIN_FUZZ_CHECK(refused->bytes > kLimit);
    }
    QUORIN_FUZZ_CHECK(out <= in);
    // A piece under 64 KiB ends its message: nothing is held after it. Unless
    // it came whole between the pieces of a long one: then it is a message of
    // its own, and the long one goes on.
    if (piece.size() < rc::MessagePieces::kPieceSize) {
      const bool in_between =
          under_way && whole != nullptr && whole->message->size() == piece.size();
      QUORIN_FUZZ_CHECK(holds_a_message(pieces) == in_between);
    }
  }
  return 0;
}
