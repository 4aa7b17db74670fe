/*
 * Answers questions about the Linux host: its name, system and kernel version, machine id, CPU and
 * memory figures, processor count, uptime and temporary folder. The public functions at the end
 * get raw text or numbers from the system, and those that read files hand the text to the parsers
 * in linux_impl, which do no I/O of their own. Nothing is cached or shared between calls, so each
 * call asks the system again and no order of calls is needed. A failed source shows up as nullopt,
 * or as a fixed fallback value where the return type has no empty state.
 */
#include <sched.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/utf8.hpp"
#include "platform/linux/system_info_parse.hpp"
#include "platform/system_info.hpp"

namespace quorin::platform {
namespace linux_impl {
namespace {

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report a size of 0. A file that opens but is empty gives an empty string; nullopt means it could
// not be opened.
std::optional<std::string> read_small_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The whole text must be a decimal number: empty input, a sign, trailing characters ("12a") and a
// value beyond 64 bits all give nullopt.
std::optional<std::uint64_t> to_u64(std::string_view s) {
  std::uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// A key that is present with an empty value gives an empty string, not nullopt, so callers test
// for both.
std::optional<std::string> os_release_value(std::string_view contents, std::string_view key) {
  std::optional<std::string> found;
  while (!contents.empty()) {
    const auto nl = contents.find('\n');
    std::string_view line = trim(contents.substr(0, nl));
    contents = nl == std::string_view::npos ? std::string_view() : contents.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key) continue;
    std::string_view value = trim(line.substr(eq + 1));
    std::string out;
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      const char quote = value.front();
      value.remove_prefix(1);
      for (std::size_t i = 0; i < value.size() && value[i] != quote; ++i) {
        // Inside double quotes a backslash is dropped and the character after it kept, even a
        // quote: "a\"b" gives a"b. In single quotes it is an ordinary character. A missing closing
        // quote ends the value at the end of the line.
        if (value[i] == '\\' && quote == '"' && i + 1 < value.size()) ++i;
        out.push_back(value[i]);
      }
    } else {
      out = std::string(value);
    }
    found = std::move(out);  // the last assignment wins, as in a shell
  }
  return found;
}

std::string os_version_from(const std::optional<std::string>& version_id,
                            const std::optional<std::string>& kernel_release) {
  const bool has_version = version_id && !version_id->empty();
  const bool has_kernel = kernel_release && !kernel_release->empty();
  if (has_version && has_kernel) return *version_id + " (" + *kernel_release + ")";
  if (has_version) return *version_id;
  if (has_kernel) return "(" + *kernel_release + ")";
  return "0";
}

std::optional<CpuTimes> parse_proc_stat(std::string_view contents) {
  const auto nl = contents.find('\n');
  std::string_view line = contents.substr(0, nl);
  // The space matters: it tells the aggregate line from the per-processor ones such as "cpu0".
  if (line.substr(0, 4) != "cpu ") return std::nullopt;
  line.remove_prefix(4);
  std::vector<std::uint64_t> values;
  while (!line.empty()) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const auto sp = line.find(' ');
    const auto token = line.substr(0, sp);
    if (token.empty()) break;
    auto v = to_u64(token);
    if (!v) return std::nullopt;
    values.push_back(*v);
    // The rest still starts with its space, which the skipping loop removes on the next round, so
    // runs of spaces between fields do no harm.
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp);
  }
  // user nice system idle iowait irq softirq steal [guest guest_nice]; guest time
  // is already part of user/nice, so it is not added again.
  if (values.size() < 4) return std::nullopt;
  CpuTimes t;
  const std::size_t counted = std::min<std::size_t>(values.size(), 8);
  for (std::size_t i = 0; i < counted; ++i) t.total += values[i];
  // Waiting for I/O counts as idle. For "cpu 100 0 50 800 50" the total is 1000, idle is 850 and
  // busy is 150.
  const std::uint64_t idle = values[3] + (values.size() > 4 ? values[4] : 0);
  t.busy = t.total - idle;
  return t;
}

std::optional<MemoryStatus> parse_meminfo(std::string_view contents) {
  std::optional<std::uint64_t> total, available;
  while (!contents.empty()) {
    const auto nl = contents.find('\n');
    std::string_view line = contents.substr(0, nl);
    contents = nl == std::string_view::npos ? std::string_view() : contents.substr(nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (value.size() > 3 && value.substr(value.size() - 3) == " kB") {
      value.remove_suffix(3);
    }
    if (name == "MemTotal") total = to_u64(trim(value));
    if (name == "MemAvailable") available = to_u64(trim(value));
  }
  // Both figures are required: a kernel that reports no MemAvailable gives nullopt, not an
  // estimate.
  if (!total || !available) return std::nullopt;
  // The file counts in units of 1024 bytes: 16384 kB becomes 16777216 bytes.
  return MemoryStatus{*total * 1024, *available * 1024};
}

std::optional<std::string> parse_machine_id(std::string_view contents) {
  const auto nl = contents.find('\n');
  const auto id = trim(contents.substr(0, nl));
  if (id.empty()) return std::nullopt;
  return utf8_lossy(id);
}

}  // namespace linux_impl

std::optional<std::string> read_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte of the zeroed buffer is withheld from the call, so the name stays terminated
  // even if it was cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::string os_name_text() {
  auto contents = linux_impl::read_small_file("/etc/os-release");
  // The second path is tried only when the first cannot be opened, not when it lacks the wanted
  // key.
  if (!contents) contents = linux_impl::read_small_file("/usr/lib/os-release");
  if (contents) {
    if (auto name = linux_impl::os_release_value(*contents, "NAME"); name && !name->empty()) {
      return utf8_lossy(*name);
    }
  }
  struct utsname u {};
  if (::uname(&u) == 0 && u.sysname[0] != '\0') return utf8_lossy(u.sysname);
  return "unknown";
}

std::string os_version_text() {
  auto contents = linux_impl::read_small_file("/etc/os-release");
  if (!contents) contents = linux_impl::read_small_file("/usr/lib/os-release");
  std::optional<std::string> version_id;
  if (contents) version_id = linux_impl::os_release_value(*contents, "VERSION_ID");
  std::optional<std::string> kernel;
  struct utsname u {};
  if (::uname(&u) == 0) kernel = std::string(u.release);
  return utf8_lossy(linux_impl::os_version_from(version_id, kernel));
}

std::string machine_guid() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto contents = linux_impl::read_small_file(path)) {
      // An empty id file does not end the search; the next path is tried.
      if (auto id = linux_impl::parse_machine_id(*contents)) return *id;
    }
  }
  return "unknown";
}

// The counters run from boot, so a load figure needs the difference between two readings.
std::optional<CpuTimes> read_cpu_times() {
  auto contents = linux_impl::read_small_file("/proc/stat");
  if (!contents) return std::nullopt;
  return linux_impl::parse_proc_stat(*contents);
}

std::optional<MemoryStatus> read_memory_status() {
  auto contents = linux_impl::read_small_file("/proc/meminfo");
  if (!contents) return std::nullopt;
  return linux_impl::parse_meminfo(*contents);
}

unsigned usable_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // The affinity mask comes first because a process may be confined to fewer processors than are
  // online. The call can fail when the kernel's mask is larger than cpu_set_t; the online count
  // then serves, and 1 is the floor.
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    if (const int count = CPU_COUNT(&allowed); count > 0) return static_cast<unsigned>(count);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

std::uint64_t uptime_millis() {
  struct timespec ts {};
  // This clock also counts time spent suspended, unlike CLOCK_MONOTONIC. A reading of 5 s and
  // 250000000 ns gives 5250.
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

std::filesystem::path temp_folder() {
  for (const char* var : {"TMPDIR", "TMP", "TEMP"}) {
    // A variable set to an empty string is passed over like an unset one. The folder is not
    // checked for existence.
    if (const char* v = std::getenv(var); v != nullptr && *v != '\0') return v;
  }
  return "/tmp";
}

}  // namespace quorin::platform
