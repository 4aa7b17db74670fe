// ICE-failure bookkeeping: failures inside the grace window are absorbed;
// repeated failures within it switch the session to WSS fallback.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quorin::session {

struct IceFailureBook {
  using Clock = std::chrono::steady_clock;
  std::chrono::nanoseconds grace = std::chrono::seconds(30);
  std::uint32_t threshold = 3;
  std::optional<Clock::time_point> first_failure;
  std::optional<Clock::time_point> last_failure;
  std::uint32_t count = 0;

  void clear() {
    first_failure.reset();
    last_failure.reset();
    count = 0;
  }
};

enum class IceFailureOutcome : std::uint8_t { Absorbed, SwitchToWss };

// Records one failure at `now`. The window restarts when none is recorded or
// more than `grace` has passed since its first failure; otherwise the count
// goes up (saturating). The session switches once the count reaches the
// threshold within one window.
IceFailureOutcome record_ice_failure(IceFailureBook& book, IceFailureBook::Clock::time_point now);

}  // namespace quorin::session
