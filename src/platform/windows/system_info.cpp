// System information on Windows: names and version for enrolment, the machine
// GUID through the reg tool, and the load figures of the heartbeat.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/reg_query.hpp"
#include "platform/system_info.hpp"
#include "platform/windows/child_process.hpp"
#include "platform/windows/win_util.hpp"

namespace quorin::platform {
namespace {

using windows_impl::from_wide_strict;

// Both values read from this key feed os_version_text.
constexpr wchar_t kVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Asks RegGetValueW twice, first for the size and then for the data. A missing value, one that
// isn't REG_SZ, or one that no longer fits at the second call gives nullopt rather than a cut
// text.
std::optional<std::string> read_registry_text(const wchar_t* key, const wchar_t* value) {
  DWORD bytes = 0;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // One unit more than reported: "19045" is reported as 12 bytes with its NUL, which gives 7
  // units, and the call is then offered 14 bytes.
  std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, text.data(), &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // Drops the NUL and the spare unit, which would otherwise end up inside the converted string.
  text.resize(std::wcslen(text.c_str()));
  return windows_impl::from_wide_lossy(text);
}

// A value of another type than REG_DWORD counts as absent.
std::optional<std::uint32_t> read_registry_dword(const wchar_t* key, const wchar_t* value) {
  DWORD data = 0;
  DWORD bytes = sizeof data;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_DWORD, nullptr, &data, &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return data;
}

// Joins the two 32-bit halves; high 1 and low 5 give 4294967301. The cast must come before the
// shift, since shifting a 32-bit value by 32 is undefined.
std::uint64_t filetime_ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

// Converts strictly, so a name with an unpaired surrogate gives nullopt instead of an altered
// name.
std::optional<std::string> read_host_name() {
  DWORD size = 0;
  // The first call only reports the length, terminating NUL included.
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return std::nullopt;
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
    return std::nullopt;
  }
  // On success the size no longer counts the NUL: for "PC-01" the first call reports 6 and this
  // one 5.
  name.resize(size);
  if (name.empty()) return std::nullopt;
  return from_wide_strict(name);
}

std::string os_name_text() { return "Windows"; }

std::string os_version_text() {
  const auto text =
      windows_version_text(read_registry_text(kVersionKey, L"CurrentBuildNumber"),
                           read_registry_dword(kVersionKey, L"CurrentMajorVersionNumber"));
  return text.empty() ? std::string("0") : text;
}

// Gives "unknown" when the tool can't be run; otherwise the parser decides from the captured
// output.
std::string machine_guid() {
  auto outcome = windows_impl::run_system_tool(
      L"reg.exe", {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"},
      windows_impl::ChildOutput::Capture);
  // The exit status says nothing the output does not: a missing value has no line.
  if (!outcome) return "unknown";
  return machine_guid_from_reg_output(outcome->standard_output);
}

std::optional<CpuTimes> read_cpu_times() {
  FILETIME idle{}, kernel{}, user{};
  if (!::GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
  // Kernel time includes the idle time.
  CpuTimes t;
  t.total = filetime_ticks(kernel) + filetime_ticks(user);
  // The cap keeps the unsigned subtraction below from wrapping. With kernel 80, user 20 and idle
  // 60, total is 100 and busy 40.
  const std::uint64_t idle_ticks = std::min(filetime_ticks(idle), t.total);
  t.busy = t.total - idle_ticks;
  return t;
}

std::optional<MemoryStatus> read_memory_status() {
  MEMORYSTATUSEX status{};
  // The call fails unless the structure's size is set first.
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return std::nullopt;
  return MemoryStatus{status.ullTotalPhys, status.ullAvailPhys};
}

unsigned usable_processors() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0) {
    // One bit per processor the process may run on: mask 0b1011 gives 3.
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
  }
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return std::max<unsigned>(info.dwNumberOfProcessors, 1u);
}

std::uint64_t uptime_millis() { return ::GetTickCount64(); }

std::filesystem::path temp_folder() {
  // GetTempPath2W (Windows 11, recent Windows 10 updates) gives SYSTEM its own
  // folder; elsewhere GetTempPathW is the same call.
  using TempPathFn = DWORD(WINAPI*)(DWORD, LPWSTR);
  // Looked up by name once, on first use, because importing GetTempPath2W directly would stop the
  // program loading where it doesn't exist.
  static const TempPathFn get_temp_path = [] {
    TempPathFn fn = nullptr;
    if (HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll")) {
      fn = reinterpret_cast<TempPathFn>(
          reinterpret_cast<void*>(::GetProcAddress(kernel, "GetTempPath2W")));
    }
    return fn != nullptr ? fn : &::GetTempPathW;
  }();
  wchar_t buffer[MAX_PATH + 2] = {};
  const DWORD n = get_temp_path(MAX_PATH + 1, buffer);
  // 0 means failure, and a count above the buffer's size is the size needed, with no path written.
  // Both fall back to the current directory.
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L".");
  return std::filesystem::path(std::wstring(buffer, n));
}

}  // namespace quorin::platform
