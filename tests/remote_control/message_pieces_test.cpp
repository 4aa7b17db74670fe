// Data-channel messages put back together from the pieces the stack hands over
// (a piece under 64 KiB ends its message; a larger one when the text so far is
// a whole JSON object or array), and messages over the limit refused once and
// dropped up to their end, found the same way.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "remote_control/message_pieces.hpp"

namespace quorin::remote_control {
namespace {

constexpr std::size_t kLimit = 1'048'576;
constexpr std::size_t kPiece = MessagePieces::kPieceSize;

// A clipboard message of `size` bytes whose text holds brackets, quotes and
// escapes, so that only a scan that knows strings finds where it ends.
std::string clipboard_of_size(std::size_t size) {
  const std::string head = R"({"type":"clipboard","text":")";
  const std::string tail = R"("})";
  std::string text;
  while (text.size() + head.size() + tail.size() < size) text += R"(}]{[\"\\ )";
  text.resize(size - head.size() - tail.size());
  if (!text.empty() && text.back() == '\\') text.back() = 'x';  // no escape of the closing quote
  return head + text + tail;
}

std::vector<std::string> cut(const std::string& text, std::vector<std::size_t> sizes) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  for (std::size_t size : sizes) {
    pieces.push_back(text.substr(at, size));
    at += size;
  }
  if (at < text.size()) pieces.push_back(text.substr(at));
  return pieces;
}

enum class Kind { Whole, Held, TooLarge, Dropped };

Kind kind_of(const MessagePieces::Outcome& o) {
  if (std::holds_alternative<MessagePieces::Whole>(o)) return Kind::Whole;
  if (std::holds_alternative<MessagePieces::Held>(o)) return Kind::Held;
  if (std::holds_alternative<MessagePieces::TooLarge>(o)) return Kind::TooLarge;
  return Kind::Dropped;
}

struct Case {
  const char* name;
  std::vector<std::string> pieces;
  std::vector<Kind> kinds;
  std::vector<std::string> messages;  // what came out whole, in order
};

std::vector<Case> cases() {
  using K = Kind;
  const std::string m200k = clipboard_of_size(200'000);
  const std::string m132k = clipboard_of_size(132'000);
  const std::string m66k = clipboard_of_size(66'000);
  const std::string mmax = clipboard_of_size(kLimit);
  const std::string mover = clipboard_of_size(17 * 66'000 + 100);
  std::vector<std::string> over = cut(mover, std::vector<std::size_t>(17, 66'000));
  over.push_back("{}");  // the next message
  std::vector<K> over_kinds(15, K::Held);
  over_kinds.push_back(K::TooLarge);  // 16 x 66,000 > 1 MiB
  over_kinds.push_back(K::Dropped);   // the 17th piece
  over_kinds.push_back(K::Dropped);   // the last, small: the message ends here
  over_kinds.push_back(K::Whole);     // the next one arrives
  // Refused, and its last piece is of full size (the stack hands over larger
  // pieces when the agent is slow to take them): its closing brace ends it.
  const std::string mover_full = clipboard_of_size(17 * 66'000);
  std::vector<std::string> over_full = cut(mover_full, std::vector<std::size_t>(17, 66'000));
  over_full.push_back("{}");
  std::vector<K> over_full_kinds(15, K::Held);
  over_full_kinds.push_back(K::TooLarge);
  over_full_kinds.push_back(K::Dropped);
  over_full_kinds.push_back(K::Whole);
  std::vector<K> max_kinds(15, K::Held);
  max_kinds.push_back(K::Whole);
  // Seen under load: the stack hands a later message over, whole, between the
  // pieces of a long one whose rest has yet to come.
  const std::string later = R"({"type":"clipboard","text":"after the long one"})";
  std::vector<std::string> between = cut(m200k, {66'000, 66'000});
  between.insert(between.begin() + 2, later);
  std::vector<std::string> long_between = cut(m200k, {66'000});
  long_between.insert(long_between.begin() + 1, m66k);
  std::vector<std::string> over_between = cut(m200k, {66'000});
  over_between.insert(over_between.begin() + 1, clipboard_of_size(kLimit + 10));
  std::vector<std::string> refused_between = cut(mover, std::vector<std::size_t>(17, 66'000));
  refused_between.insert(refused_between.begin() + 16, later);
  refused_between.push_back("{}");
  std::vector<K> refused_between_kinds(15, K::Held);
  refused_between_kinds.insert(refused_between_kinds.end(),
                               {K::TooLarge, K::Whole, K::Dropped, K::Dropped, K::Whole});
  // The end of a message that is also a whole JSON text by itself still ends it.
  const std::string head = R"({"type":"clipboard","text":")";
  const std::string lookalike_end = R"({\"}"})";
  const std::string lookalike = head + std::string(kPiece - head.size(), 'x') + lookalike_end;
  return {
      {"SmallMessage", {"{\"kind\":\"key\"}"}, {K::Whole}, {"{\"kind\":\"key\"}"}},
      {"TwoHundredKilobytesInPieces",
       cut(m200k, {66'000, 66'000, 66'000}),
       {K::Held, K::Held, K::Held, K::Whole},
       {m200k}},
      {"LastPieceOfFullSize", cut(m132k, {66'000, 66'000}), {K::Held, K::Whole}, {m132k}},
      {"WholeMessageOfOnePieceThenAnother", {m66k, "{}"}, {K::Whole, K::Whole}, {m66k, "{}"}},
      {"ChromiumSizedPieces",
       cut(m200k, {65'536 + 1'190, 65'536 + 100, 65'536 + 7}),
       {K::Held, K::Held, K::Held, K::Whole},
       {m200k}},
      {"UpToTheLimit", cut(mmax, std::vector<std::size_t>(16, 65'540)), max_kinds, {mmax}},
      {"OverTheLimitRefusedOnce", over, over_kinds, {"{}"}},
      {"OverTheLimitEndingInAPieceOfFullSize", over_full, over_full_kinds, {"{}"}},
      {"NotJsonGoesOnToTheNextShortPiece",
       {std::string(kPiece, 'x'), "yz"},
       {K::Held, K::Whole},
       {std::string(kPiece, 'x') + "yz"}},
      {"EmptyMessage", {""}, {K::Whole}, {""}},
      {"ALaterMessageInBetween", between, {K::Held, K::Held, K::Whole, K::Whole}, {later, m200k}},
      {"ALongLaterMessageInBetween", long_between, {K::Held, K::Whole, K::Whole}, {m66k, m200k}},
      {"ALaterMessageOverTheLimitInBetweenIsRefused",
       over_between,
       {K::Held, K::TooLarge, K::Whole},
       {m200k}},
      {"ALaterMessageWhileARefusedOneIsDropped",
       refused_between,
       refused_between_kinds,
       {later, "{}"}},
      {"AnEndThatIsJsonByItselfEndsItsMessage",
       cut(lookalike, {kPiece}),
       {K::Held, K::Whole},
       {lookalike}},
  };
}

class MessagePiecesTest : public ::testing::TestWithParam<Case> {};

TEST_P(MessagePiecesTest, PiecesMakeTheMessagesTheViewerSent) {
  const Case& c = GetParam();
  MessagePieces pieces(kLimit);
  std::vector<Kind> kinds;
  std::vector<std::string> messages;
  for (const std::string& piece : c.pieces) {
    auto outcome =
        pieces.add(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
    kinds.push_back(kind_of(outcome));
    if (auto* whole = std::get_if<MessagePieces::Whole>(&outcome)) {
      messages.emplace_back(whole->message->begin(), whole->message->end());
    }
  }
  EXPECT_EQ(kinds, c.kinds);
  ASSERT_EQ(messages.size(), c.messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].size(), c.messages[i].size()) << i;
    EXPECT_TRUE(messages[i] == c.messages[i]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Pieces, MessagePiecesTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MessagePieces, ARefusalSaysHowMuchHadCome) {
  MessagePieces pieces(100'000);
  const std::string piece(kPiece, 'a');
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
  EXPECT_TRUE(std::holds_alternative<MessagePieces::Held>(pieces.add(bytes)));
  auto refused = pieces.add(bytes);
  ASSERT_TRUE(std::holds_alternative<MessagePieces::TooLarge>(refused));
  EXPECT_EQ(std::get<MessagePieces::TooLarge>(refused).bytes, 2 * kPiece);
}

}  // namespace
}  // namespace quorin::remote_control
