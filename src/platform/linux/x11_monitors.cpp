/*
 * Reads the RandR monitor list and brings it into a fixed shape: one primary at the front, indexes
 * equal to positions and a name on each entry. query_monitors works on a connection that its
 * caller holds and may answer an empty list; enumerate_monitors opens a connection for a single
 * query and puts the fallback entry in place of an empty list. Failures travel up as errors and
 * are not turned into the fallback.
 */
#include "platform/linux/x11_monitors.hpp"

#include <fmt/format.h>
#include <xcb/randr.h>

#include <algorithm>

#include "core/utf8.hpp"

namespace quorin::platform::x11 {

AgentResult<std::vector<MonitorInfo>> query_monitors(const Connection& conn) {
  xcb_connection_t* c = conn.get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  // XCB also gives no extension data once the connection is dead, so broken() is asked first; a
  // lost display would otherwise pass for one without monitors.
  if (ext == nullptr || ext->present == 0) {
    if (conn.broken()) {
      return fail(
          AgentError::internal(fmt::format("RRGetMonitors failed: {}", conn.broken_text())));
    }
    return std::vector<MonitorInfo>{};
  }
  xcb_generic_error_t* raw = nullptr;
  Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), &raw));
  ErrorPtr version_error(raw);
  if (!version) {
    return fail(AgentError::internal(
        fmt::format("RRQueryVersion failed: {}", describe_failure(conn, version_error.get()))));
  }
  // A server answering 1.4 gets the empty list; 1.5 and 2.0 go on.
  if (version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) {
    return std::vector<MonitorInfo>{};  // no monitor objects before RandR 1.5
  }

  raw = nullptr;
  // The last argument, 1, asks for active monitors only.
  Reply<xcb_randr_get_monitors_reply_t> reply(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, conn.root(), 1), &raw));
  ErrorPtr error(raw);
  if (!reply) {
    return fail(AgentError::internal(
        fmt::format("RRGetMonitors failed: {}", describe_failure(conn, error.get()))));
  }

  std::vector<MonitorInfo> monitors;
  // Entries vary in length and lie inside the reply, so only the XCB iterator can step through
  // them, and `reply` must outlive the loop.
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t& m = *it.data;
    MonitorInfo info;
    info.name = utf8_lossy(atom_name(conn, m.name));
    info.named = !info.name.empty();
    info.width = m.width;
    info.height = m.height;
    info.is_primary = m.primary != 0;
    info.rect = MonitorRect{m.x, m.y, m.width, m.height};
    monitors.push_back(std::move(info));
  }
  // Xvfb and many virtual machines name no primary output; the list always
  // holds exactly one primary, then the monitor at the origin (else the first).
  if (!monitors.empty() && std::none_of(monitors.begin(), monitors.end(),
                                        [](const MonitorInfo& m) { return m.is_primary; })) {
    // With monitors at (1920,0) and (0,0) and no primary, the second is marked and then moves to
    // index 0.
    auto origin = std::find_if(monitors.begin(), monitors.end(),
                               [](const MonitorInfo& m) { return m.rect.x == 0 && m.rect.y == 0; });
    (origin != monitors.end() ? *origin : monitors.front()).is_primary = true;
  }
  // The primary first, the others in the server's order.
  std::stable_partition(monitors.begin(), monitors.end(),
                        [](const MonitorInfo& m) { return m.is_primary; });
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    monitors[i].index = i;
    if (!monitors[i].named) monitors[i].name = fmt::format("Monitor {}", i);
  }
  return monitors;
}

}  // namespace quorin::platform::x11

namespace quorin::platform {

AgentResult<std::vector<MonitorInfo>> enumerate_monitors() {
  QUORIN_TRY_ASSIGN(auto conn, x11::Connection::open());
  QUORIN_TRY_ASSIGN(auto monitors, x11::query_monitors(conn));
  if (monitors.empty()) monitors.push_back(fallback_monitor());
  return monitors;
}

}  // namespace quorin::platform
