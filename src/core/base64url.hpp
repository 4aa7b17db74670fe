// base64url (RFC 4648 §5) without padding, as fingerprints and keys travel.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

std::string base64url_encode(std::span<const std::uint8_t> bytes);
inline std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// Accepts unpadded input (and tolerates correct '=' padding); nullopt when malformed.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace quorin
