/*
 * Registers a program to start at logon by running the system's reg tool. The command line to
 * store is built first, then becomes one argument of "reg add", and the tool's exit code decides
 * the result. Quoting therefore happens twice: here for the program that will be started, and
 * again in run_system_tool for reg.exe itself.
 */
#include "platform/windows/reg_autostart.hpp"

#include <fmt/format.h>

#include "platform/windows/child_process.hpp"
#include "platform/windows/win_util.hpp"

namespace quorin::platform {
namespace windows_impl {

std::string run_value_data(std::string_view executable, const std::vector<std::string>& arguments) {
  // Quoted even without blanks; nothing needs escaping, since a Windows file name cannot contain a
  // double quote.
  std::string data = fmt::format("\"{}\"", executable);
  for (const auto& argument : arguments) {
    data.push_back(' ');
    data += from_wide_lossy(quote_argument(to_wide(argument)));
  }
  return data;
}

std::vector<std::string> reg_add_run_value_args(std::string_view name, std::string_view data) {
  return {"add", std::string(kRunKey), "/v", std::string(name), "/t", "REG_SZ",
          "/d",  std::string(data),    "/f"};
}

std::string exit_status_text(std::uint32_t code) {
  // The width of 10 includes the 0x prefix, leaving eight digits.
  if ((code & 0x80000000u) != 0) return fmt::format("exit code: {:#010x}", code);
  return fmt::format("exit code: {}", code);
}

Result<void> run_reg_add(const std::vector<std::string>& args) {
  // A tool that could not be started returns its error here, before there is an exit code to look
  // at.
  QUORIN_TRY_ASSIGN(const auto outcome, run_system_tool(L"reg.exe", args, ChildOutput::Inherit));
  if (outcome.exit_code != 0) {
    return fail(AgentError::io(IoError::other(
        fmt::format("reg add exited with {}", exit_status_text(outcome.exit_code)))));
  }
  return {};
}

}  // namespace windows_impl

Result<std::filesystem::path> current_executable() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    // A result below the buffer size is the full length without the terminator; a result equal to
    // it means the path was cut.
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return fail(windows_impl::last_io_error());
    if (n < path.size()) {
      path.resize(n);
      return std::filesystem::path(std::move(path));
    }
    // Truncated: long paths exceed MAX_PATH.
    if (path.size() >= 32768) {
      // The sizes tried run 260, 520, 1040 and so on up to 33280, the first past the limit.
      return fail(AgentError::io(windows_impl::win32_io_error(ERROR_INSUFFICIENT_BUFFER)));
    }
    path.resize(path.size() * 2);
  }
}

Result<void> register_autostart(const AutostartEntry& entry) {
  using namespace windows_impl;
  return run_reg_add(
      reg_add_run_value_args(entry.name, run_value_data(entry.executable, entry.arguments)));
}

}  // namespace quorin::platform
