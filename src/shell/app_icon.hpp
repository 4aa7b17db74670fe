// The agent's default window icon: 256 × 256 RGBA (262,144 bytes) with
// transparent corners. Windows without an icon of their own and the tray use it.
#pragma once

#include <cstdint>
#include <span>

namespace quorin::shell {

inline constexpr std::uint32_t kIconSize = 256;

// Drawn once on first use, then read-only.
std::span<const std::uint8_t> default_icon_rgba();

}  // namespace quorin::shell
