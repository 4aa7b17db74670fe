/*
 * Checks the small text codecs and the secret buffer against fixed inputs: UUID parsing and
 * printing, unpadded base64url, UTF-8 validation and repair, and a buffer that grows, moves and
 * shrinks. The tests share no state. The decoders are also given malformed input, which they must
 * report instead of returning a partial result.
 */
#include <gtest/gtest.h>

#include "core/base64url.hpp"
#include "core/secure_buffer.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace quorin {
namespace {

TEST(Uuid, ReadsEveryTextForm) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const std::string text :
       {"67e5504410b1426f9247bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10B1-426F-9247-BB680E5FE0C8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id.ok()) << text << ": " << id.error();
    EXPECT_EQ(id->to_string(), canonical);
  }
}

TEST(Uuid, RefusesOtherTexts) {
  // Among these are a missing last digit, an underscore for a hyphen, a non-hex letter, an
  // unclosed brace, a URN without hyphens, and a hyphen one place too early in a text of the right
  // length.
  for (const std::string text :
       {"", "67e55044", "67e55044-10b1-426f-9247-bb680e5fe0c",
        "67e55044-10b1-426f-9247_bb680e5fe0c8", "g7e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
        "67e5504-410b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_FALSE(Uuid::parse(text).ok()) << text;
  }
  // Eight digits with no hyphen are judged as the simple form, hence the expected length of 32.
  EXPECT_EQ(Uuid::parse("67e55044").error(),
            "invalid length: expected length 32 for simple format, found 8");
}

TEST(Uuid, RandomIsVersion4) {
  const auto a = Uuid::random();
  const auto b = Uuid::random();
  EXPECT_NE(a, b);
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), where a UUID holds its
  // version.
  EXPECT_EQ(a.to_string()[14], '4');
  EXPECT_TRUE(Uuid::parse(a.to_string()).ok());
}

TEST(Base64Url, RoundTripsWithoutPadding) {
  // The last pair reaches both URL-only characters: the bits of FB FF split into 62, 63 and 60,
  // which are '-', '_' and '8'.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& [raw, encoded] : cases) {
    EXPECT_EQ(base64url_encode(raw), encoded);
    auto back = base64url_decode(encoded);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::string(back->begin(), back->end()), raw);
  }
  EXPECT_FALSE(base64url_decode("Zm9v+").has_value());
  // One character carries 6 bits, too few for a byte.
  EXPECT_FALSE(base64url_decode("Z").has_value());
  EXPECT_FALSE(base64url_decode("Zh").has_value());  // non-zero leftover bits
}

TEST(Utf8, LossyDecodingReplacesInvalidSequences) {
  EXPECT_TRUE(is_valid_utf8("İzin Ver"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
  // A sequence cut short becomes one replacement character, not one for each of its two bytes.
  EXPECT_EQ(utf8_lossy("\xe2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("ok"), "ok");
}

TEST(SecureBuffer, GrowsAndMovesWithoutLosingBytes) {
  SecureBuffer b;
  b.append(std::string_view("secret-"));
  b.append(std::string_view("value that grows past the first block"));
  SecureBuffer moved = std::move(b);
  // Reading b after the move is deliberate: the source must end up empty, so that only one buffer
  // gives out the secret.
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(moved.view(), "secret-value that grows past the first block");
  moved.resize(6);
  EXPECT_EQ(moved.view(), "secret");
}

}  // namespace
}  // namespace quorin
