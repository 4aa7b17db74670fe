/*
 * Makes, reads and prints 16-byte UUIDs. parse strips a prefix or braces, then picks the plain or
 * hyphenated reader by the length that remains, turning two hex digits into each byte. Failures
 * come back as text whose character positions refer to the input as given, while a failed random
 * source ends the process.
 */
#include "core/uuid.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/runtime.hpp"

namespace quorin {

Uuid Uuid::random() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    fatal("random source failed", "RAND_bytes");
  }
  // The high half of byte 6 holds the version, 4: 0xFF becomes 0x4F.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 hold the variant, binary 10: 0xFF becomes 0xBF.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `index` is zero-based and must lie inside `whole`; the message counts from 1.
std::string char_error(std::string_view whole, std::size_t index) {
  return fmt::format(
      "invalid character: expected an optional prefix of `urn:uuid:` followed by "
      "[0-9a-fA-F-], found `{}` at {}",
      whole[index], index + 1);
}
}  // namespace

Result<Uuid, std::string> Uuid::parse(std::string_view text) {
  const std::string_view whole = text;
  std::size_t offset = 0;
  // 45 is the 9-character prefix plus the 36-character form, so a prefix before 32 bare digits is
  // not stripped and fails below.
  if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    text.remove_prefix(9);
    offset = 9;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
    offset = 1;
  }
  std::array<std::uint8_t, 16> bytes{};
  if (text.size() == 32) {
    for (std::size_t i = 0; i < 32; i += 2) {
      const int hi = hex_value(text[i]);
      const int lo = hex_value(text[i + 1]);
      // The high digit is tested first, so the leftmost bad character is the one reported.
      if (hi < 0) return fail(char_error(whole, offset + i));
      if (lo < 0) return fail(char_error(whole, offset + i + 1));
      bytes[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return Uuid(bytes);
  }
  if (text.size() == 36) {
    static constexpr std::size_t kGroups[5] = {8, 4, 4, 4, 12};
    std::size_t pos = 0, out = 0;
    for (int g = 0; g < 5; ++g) {
      for (std::size_t k = 0; k < kGroups[g]; k += 2) {
        const int hi = hex_value(text[pos]);
        const int lo = hex_value(text[pos + 1]);
        if (hi < 0) return fail(char_error(whole, offset + pos));
        if (lo < 0) return fail(char_error(whole, offset + pos + 1));
        bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
        pos += 2;
      }
      if (g < 4) {
        // Any other character here counts as one digit too many: a digit at index 8 gives group 0,
        // expected 8, found 9.
        if (text[pos] != '-') {
          return fail(fmt::format("invalid group length in group {}: expected {}, found {}", g,
                                  kGroups[g], kGroups[g] + 1));
        }
        ++pos;
      }
    }
    return Uuid(bytes);
  }
  // Nothing was stripped if control gets here, since both wrapped forms leave 36 characters. A bad
  // character is reported in preference to the wrong length.
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const char c = whole[i];
    if (hex_value(c) < 0 && c != '-') return fail(char_error(whole, i));
  }
  return fail(
      fmt::format("invalid length: expected length 32 for simple format, found {}", whole.size()));
}

std::string Uuid::to_string() const {
  const auto& b = bytes_;
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

bool Uuid::is_nil() const {
  for (auto v : bytes_)
    if (v != 0) return false;
  return true;
}

}  // namespace quorin
