// The two-monitor Xvfb screen of the session tests (Xvfb::Options::two_monitors,
// 3840x1080, two monitors of 1920x1080 side by side): each monitor's colour,
// whether a viewer's mean colour is that of a monitor, and a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace quorin::session::testing {

inline constexpr std::uint32_t kMonitorA = 0xc02020;  // left monitor, primary
inline constexpr std::uint32_t kMonitorB = 0x2040c0;  // right monitor

// Whether a picture's mean colour (r, g, b) is near `rgb`.
inline bool near_colour(const std::vector<std::uint32_t>& mean, std::uint32_t rgb) {
  if (mean.size() != 3) return false;
  const int want[3] = {static_cast<int>(rgb >> 16), static_cast<int>((rgb >> 8) & 0xff),
                       static_cast<int>(rgb & 0xff)};
  for (int i = 0; i < 3; ++i) {
    if (std::abs(static_cast<int>(mean[i]) - want[i]) > 24) return false;
  }
  return true;
}

// Whether `pred` holds within `timeout`, asked every 20 ms.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace quorin::session::testing
