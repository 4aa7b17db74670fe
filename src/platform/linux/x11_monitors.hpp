// The RandR monitors of an open display, shared by the monitor list and the
// capturer so that both agree on what a monitor index names.
#pragma once

#include <vector>

#include "core/error.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/monitors.hpp"

namespace quorin::platform::x11 {

// The display's monitors, the primary first and the others in the server's
// order; empty when the server has no RandR 1.5 or reports none. Exactly one
// entry is primary: the server's, or when it names none the monitor at (0,0),
// else the first.
AgentResult<std::vector<MonitorInfo>> query_monitors(const Connection& conn);

}  // namespace quorin::platform::x11
