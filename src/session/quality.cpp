/*
 * Maps a profile to its wire name by table index, and a raw byte back to a profile, refusing 7 and
 * above.
 */
#include "session/quality.hpp"

namespace quorin::session {

std::string_view profile_name(QualityProfile profile) {
  return json::Enum<QualityProfile>::names[static_cast<std::size_t>(profile)];
}

std::optional<QualityProfile> profile_from_byte(std::uint8_t value) {
  if (value >= kQualityProfileCount) return std::nullopt;
  return static_cast<QualityProfile>(value);
}

}  // namespace quorin::session
