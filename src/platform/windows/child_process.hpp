// Runs one of the system's own tools (reg.exe) as a child process.
//
// The tool is always taken from the system folder, never looked up in the
// current directory or PATH, and every argument is quoted so that the child
// sees exactly the argument list it was given, whatever characters it holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"

namespace quorin::platform::windows_impl {

// One argument quoted for a Windows command line, so that the C runtime's
// splitting (CommandLineToArgvW) gives it back unchanged.
std::wstring quote_argument(std::wstring_view argument);
// The program name followed by the quoted arguments, separated by blanks.
std::wstring build_command_line(std::wstring_view program, const std::vector<std::wstring>& args);

enum class ChildOutput : std::uint8_t {
  Capture,  // standard output is collected; standard input and error go to NUL
  Inherit,  // the child shares this process's standard streams
};

struct ChildOutcome {
  std::uint32_t exit_code = 0;
  std::string standard_output;  // only with ChildOutput::Capture
};

// Runs `{system folder}\{tool}` with `args` (UTF-8) without a console window
// of its own and waits for it, without a time limit. Failing to start or to
// wait is an Io error.
AgentResult<ChildOutcome> run_system_tool(std::wstring_view tool,
                                          const std::vector<std::string>& args, ChildOutput output);

}  // namespace quorin::platform::windows_impl
