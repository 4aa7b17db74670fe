// The viewer's monitor list on "control": sent when the channel opens, and
// again whenever the desktop's monitors change (one came, went, moved or
// resized) or capture moved to another one, so that the viewer's selector
// shows the monitors as they are and the one it watches. The desktop is looked
// at every kMonitorLook (a session's task of its own, on its sequence, until
// the session's cut).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/runtime.hpp"
#include "media/peer.hpp"
#include "platform/monitors.hpp"
#include "session/session_controller.hpp"

namespace quorin::session {

inline constexpr std::chrono::milliseconds kMonitorLook{250};

class MonitorListFeed {
 public:
  MonitorListFeed(std::shared_ptr<media::DataChannelSlot> control,
                  std::shared_ptr<SessionLink> link)
      : control_(std::move(control)), link_(std::move(link)) {}

  // The channel opened: the list as it is now (empty when it cannot be read).
  Task<void> opened();
  // Sends the list again when it, or the monitor watched, differs from the
  // last one sent; nothing before the channel opened or when the list cannot
  // be read.
  Task<void> look();

  // Looks every kMonitorLook until the session's cut.
  static Task<void> follow(std::shared_ptr<MonitorListFeed> feed);

 private:
  Task<void> send(std::vector<platform::MonitorInfo> monitors, std::uint64_t selected);

  struct Sent {
    std::vector<platform::MonitorInfo> monitors;
    std::uint64_t selected = 0;
  };
  std::shared_ptr<media::DataChannelSlot> control_;
  std::shared_ptr<SessionLink> link_;
  std::optional<Sent> sent_;
};

}  // namespace quorin::session
