#include "platform/windows/child_process.hpp"

#include <mutex>

#include "platform/windows/win_util.hpp"

namespace quorin::platform::windows_impl {

std::wstring quote_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  // Backslashes are literal except before a quote, where they pair up: so
  // each run of them that ends at a quote (or at the closing quote) is doubled.
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring build_command_line(std::wstring_view program, const std::vector<std::wstring>& args) {
  std::wstring line = quote_argument(program);
  for (const auto& arg : args) {
    line.push_back(L' ');
    line += quote_argument(arg);
  }
  return line;
}

namespace {

AgentResult<std::wstring> system_tool_path(std::wstring_view tool) {
  wchar_t folder[MAX_PATH + 1] = {};
  const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n > MAX_PATH) return fail(last_io_error());
  std::wstring path(folder, n);
  if (path.back() != L'\\') path.push_back(L'\\');
  path += tool;
  return path;
}

// An inheritable handle to the NUL device, for the streams a captured child
// must not share with us.
UniqueHandle open_null(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return UniqueHandle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                    OPEN_EXISTING, 0, nullptr));
}

// Inheritable handles exist from the pipe's creation until our copy of its
// write end is closed; a child started meanwhile by another thread would
// inherit that end too and keep the pipe open after our child has exited.
std::mutex& inheritance_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

AgentResult<ChildOutcome> run_system_tool(std::wstring_view tool,
                                          const std::vector<std::string>& args,
                                          ChildOutput output) {
  QUORIN_TRY_ASSIGN(const std::wstring program, system_tool_path(tool));
  std::vector<std::wstring> wide_args;
  wide_args.reserve(args.size());
  for (const auto& arg : args) wide_args.push_back(to_wide(arg));
  std::wstring command_line = build_command_line(program, wide_args);

  std::unique_lock inheriting(inheritance_mutex());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  UniqueHandle read_end, write_end, null_in, null_err;
  if (output == ChildOutput::Capture) {
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &sa, 0)) return fail(last_io_error());
    read_end.reset(r);
    write_end.reset(w);
    // Only the child's end may be inherited.
    if (!::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0)) {
      return fail(last_io_error());
    }
    null_in = open_null(GENERIC_READ);
    null_err = open_null(GENERIC_WRITE);
    startup.hStdInput = null_in.get();
    startup.hStdOutput = write_end.get();
    startup.hStdError = null_err.get();
  } else {
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  }

  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup,
                        &info)) {
    return fail(last_io_error());
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  // Our copy of the write end must go, or the pipe never reports its end.
  write_end.reset();
  null_in.reset();
  null_err.reset();
  inheriting.unlock();

  ChildOutcome outcome;
  if (output == ChildOutput::Capture) {
    char chunk[4096];
    while (true) {
      DWORD got = 0;
      if (!::ReadFile(read_end.get(), chunk, sizeof chunk, &got, nullptr)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_BROKEN_PIPE) break;
        return fail(AgentError::io(win32_io_error(err)));
      }
      if (got == 0) break;
      outcome.standard_output.append(chunk, got);
    }
  }
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return fail(last_io_error());
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return fail(last_io_error());
  outcome.exit_code = code;
  return outcome;
}

}  // namespace quorin::platform::windows_impl
