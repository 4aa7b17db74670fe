// The monitor list on Windows: EnumDisplayMonitors with GetMonitorInfoW.
#include <fmt/format.h>

#include <algorithm>
#include <cwchar>

#include "platform/monitors.hpp"
#include "platform/windows/win_util.hpp"

namespace quorin::platform {
namespace {

// Called once per monitor in the system's order; the list travels in the
// callback's context value, so concurrent enumerations never mix.
BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM context) {
  auto& list = *reinterpret_cast<std::vector<MonitorInfo>*>(context);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  // An unreadable monitor is left out and does not use up an index.
  if (!::GetMonitorInfoW(monitor, &info)) return TRUE;
  const RECT& r = info.rcMonitor;
  MonitorInfo entry;
  entry.index = list.size();
  entry.width = static_cast<std::uint32_t>(std::max<LONG>(r.right - r.left, 0));
  entry.height = static_cast<std::uint32_t>(std::max<LONG>(r.bottom - r.top, 0));
  entry.is_primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  const std::size_t units = wcsnlen(info.szDevice, CCHDEVICENAME);
  entry.name = windows_impl::from_wide_lossy(std::wstring_view(info.szDevice, units));
  entry.named = !entry.name.empty();
  if (!entry.named) entry.name = fmt::format("Monitor {}", entry.index);
  entry.rect = MonitorRect{r.left, r.top, entry.width, entry.height};
  list.push_back(std::move(entry));
  return TRUE;
}

}  // namespace

AgentResult<std::vector<MonitorInfo>> enumerate_monitors() {
  std::vector<MonitorInfo> list;
  if (!::EnumDisplayMonitors(nullptr, nullptr, &collect_monitor, reinterpret_cast<LPARAM>(&list))) {
    return fail(AgentError::internal("EnumDisplayMonitors returned FALSE"));
  }
  if (list.empty()) list.push_back(fallback_monitor());
  return list;
}

}  // namespace quorin::platform
