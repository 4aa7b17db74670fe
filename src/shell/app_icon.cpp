#include "shell/app_icon.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorin::shell {

namespace {

// A teal rounded square carrying a white ring with a tail (the letter Q),
// anti-aliased by coverage at the edges.
std::vector<std::uint8_t> draw_icon() {
  constexpr int n = static_cast<int>(kIconSize);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(n) * n * 4, 0);
  const double radius = 56.0;  // corner radius
  const double c = (n - 1) / 2.0;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Distance outside the rounded square (negative inside).
      const double qx = std::max(std::abs(x - c) - (c - radius), 0.0);
      const double qy = std::max(std::abs(y - c) - (c - radius), 0.0);
      const double outside = std::hypot(qx, qy) - radius;
      const double cover = std::clamp(0.5 - outside, 0.0, 1.0);
      if (cover <= 0) continue;
      // Ring of the Q, and its tail towards the lower right.
      const double r = std::hypot(x - c, y - c);
      const double ring = std::clamp(1.0 - std::abs(r - 70.0) / 16.0, 0.0, 1.0) > 0.0
                              ? std::clamp(16.5 - std::abs(r - 70.0), 0.0, 1.0)
                              : 0.0;
      const double tx = (x - c) - (y - c);  // across the diagonal
      const double along = (x - c) + (y - c);
      const double tail = (std::abs(tx) < 14.0 && along > 90.0 && along < 190.0) ? 1.0 : 0.0;
      const double white = std::max(ring, tail);
      const double teal[3] = {0x14, 0xb8, 0xa6};
      auto* px = &rgba[(static_cast<std::size_t>(y) * n + x) * 4];
      for (int k = 0; k < 3; ++k) {
        px[k] = static_cast<std::uint8_t>(std::lround(teal[k] * (1 - white) + 255.0 * white));
      }
      px[3] = static_cast<std::uint8_t>(std::lround(255.0 * cover));
    }
  }
  return rgba;
}

}  // namespace

std::span<const std::uint8_t> default_icon_rgba() {
  static const std::vector<std::uint8_t> icon = draw_icon();
  return icon;
}

}  // namespace quorin::shell
