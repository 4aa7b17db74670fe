// The computer's display monitors. The index of an entry is the monitor index
// that the capturer's start takes; its rectangle (virtual-screen coordinates)
// is where viewer pointer positions land.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/json/read.hpp"
#include "core/result.hpp"

namespace quorin::platform {

// A monitor's rectangle in virtual-screen pixels; x and y may be negative.
struct MonitorRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const MonitorRect&, const MonitorRect&) = default;
};

struct MonitorInfo {
  std::uint64_t index = 0;  // position in the list, from 0
  std::string name;         // the system's name, else "Monitor {index}"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_primary = false;
  // Not part of the JSON form:
  MonitorRect rect;
  bool named = false;  // `name` is the system's own, not the stand-in
  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// What a monitor is, across changes of the list (its index moves when another
// monitor comes or goes): the system's name, or the rectangle of a monitor the
// system gives no name.
struct MonitorIdentity {
  std::string name;  // empty: known by `rect`
  MonitorRect rect;
  friend bool operator==(const MonitorIdentity&, const MonitorIdentity&) = default;
};

inline MonitorIdentity identity_of(const MonitorInfo& monitor) {
  return MonitorIdentity{monitor.named ? monitor.name : std::string(), monitor.rect};
}

// The entry of `monitors` that is `who`: the one of that name (of those, the
// one with the same rectangle when several share it), or for an unnamed
// monitor the unnamed one with that rectangle; none when it has gone. A named
// monitor that changed its size or place is still found.
inline const MonitorInfo* find_monitor(const std::vector<MonitorInfo>& monitors,
                                       const MonitorIdentity& who) {
  const MonitorInfo* found = nullptr;
  for (const MonitorInfo& m : monitors) {
    if (m.named != !who.name.empty()) continue;
    if (m.named && m.name != who.name) continue;
    if (m.rect == who.rect) return &m;
    if (m.named && found == nullptr) found = &m;
  }
  return found;
}

// The entry the list holds when the system reports no monitor.
inline MonitorInfo fallback_monitor() {
  return MonitorInfo{.index = 0,
                     .name = "primary",
                     .width = 1920,
                     .height = 1080,
                     .is_primary = true,
                     .rect = MonitorRect{0, 0, 1920, 1080}};
}

// The monitors, never empty: in the system's order, on X11 with the primary
// first (Windows lists it first), so that index 0, where a session starts, is
// the primary. Synchronous (one short round trip to the display server);
// callable from any thread. Fails with an Internal error when the display
// cannot be reached.
AgentResult<std::vector<MonitorInfo>> enumerate_monitors();

// How many changes of the desktop's layout (a new resolution, monitors moved,
// added or removed) this process's capturers have met: a monitor list read
// before the count last grew may be stale. The capturers count them.
namespace detail {
inline std::atomic<std::uint64_t> layout_changes{0};
}
inline std::uint64_t layout_changes_seen() noexcept {
  return detail::layout_changes.load(std::memory_order_acquire);
}
inline void count_layout_change() noexcept {
  detail::layout_changes.fetch_add(1, std::memory_order_acq_rel);
}

// The rectangle of entry `index`, or of entry 0 when the list has no such index
// (a viewer may ask for a monitor that has gone); the fallback entry's for an
// empty list.
inline MonitorRect monitor_rect_or_first(const std::vector<MonitorInfo>& monitors,
                                         std::uint64_t index) {
  if (monitors.empty()) return fallback_monitor().rect;
  return index < monitors.size() ? monitors[index].rect : monitors.front().rect;
}

}  // namespace quorin::platform

// The JSON form answered by `list_monitors`.
template <>
struct quorin::json::Record<quorin::platform::MonitorInfo> {
  using M = quorin::platform::MonitorInfo;
  static constexpr std::string_view description = "struct MonitorInfo";
  static constexpr auto fields =
      std::make_tuple(json::required("index", &M::index), json::required("name", &M::name),
                      json::required("width", &M::width), json::required("height", &M::height),
                      json::required("isPrimary", &M::is_primary));
};
