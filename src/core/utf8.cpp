#include "core/utf8.hpp"

#include <cstdint>

namespace quorin {

namespace {
// Length of the valid UTF-8 sequence at `i`, or 0 when it is invalid. For an
// invalid sequence, `*bad_len` is set to the length of its maximal valid prefix
// (at least 1), which is replaced by one U+FFFD (the WHATWG/Unicode practice).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t* bad_len) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  *bad_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    *bad_len = k + 1;
  }
  return need + 1;
}
}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  std::size_t bad;
  return sequence_length(bytes, i, &bad);
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad;
    const std::size_t n = sequence_length(bytes, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad;
    const std::size_t n = sequence_length(bytes, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace quorin
